#pragma once

// Our own server on a 127.0.0.4x address with this process as its client. The client's
// connections come from 127.0.0.1, so once the server is bound this device calls itself
// 127.0.0.1: the addresses that requests name then match the connections that carry them.

#include "../../integration/peer_fixture.h"

#include "core/share/settings.h"
#include "core/functions.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <QVariantList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

inline constexpr const char *kServer = "127.0.0.41";
inline constexpr const char *kScripted = "127.0.0.42";
inline constexpr const char *kScripted2 = "127.0.0.43";
inline constexpr const char *kBlackHole = "127.0.0.44";
inline constexpr const char *kRefused = "127.0.0.45"; // nothing listens there

struct ClientFixture : PeerFixture
{
    ClientFixture()
        : PeerFixture(QString::fromLatin1(kServer))
    {
        // Coloured and plain toasts in the order they were shown.
        QObject::connect(context.get(), &vantrel::AppContext::toastRequested, context.get(),
            [this](const QString &text) { toasts << text; });
        QObject::connect(context.get(), &vantrel::AppContext::plainToastRequested, context.get(),
            [this](const QString &text) { toasts << text; });
        vantrel::deviceData.ipAddress = QStringLiteral("127.0.0.1");
        vantrel::deviceData.password = QStringLiteral("secret");
    }

    // Error-log records whose title is `title`.
    QVariantList errorsTitled(const QString &title) const
    {
        QVariantList found;
        for (const QVariant &error : settings()->errorsForDisplay()) {
            if (error.toMap().value(QStringLiteral("title")).toString() == title) found << error;
        }
        return found;
    }

    QStringList toastTexts() const { return toasts; }

    QStringList toasts;
};

// A listener whose queue of finished connections is full, so the kernel drops further
// connection attempts: to a client, an address where nothing answers, without leaving loopback.
class BlackHole
{
public:
    BlackHole()
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(5051);
        inet_pton(AF_INET, kBlackHole, &address.sin_addr);
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listener, 0) != 0)
            return;
        for (int &filler : m_fillers) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
        }
        m_ok = true;
    }
    ~BlackHole()
    {
        for (int filler : m_fillers)
            ::close(filler);
        ::close(m_listener);
    }
    bool isReady() const { return m_ok; }

private:
    int m_listener = -1;
    int m_fillers[4] = {-1, -1, -1, -1};
    bool m_ok = false;
};
