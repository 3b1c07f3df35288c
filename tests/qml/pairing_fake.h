#pragma once

#include "core/share/index.h"
#include "tests/qml/app_fixture.h"
#include "app/state/app_context.h"
#include "app/state/pairing_models.h"

#include <QCoroTimer>
#include <QObject>
#include <QTimer>

#include <chrono>

namespace vantrel::test {

// What the QML suites steer: the pairing replies (after a delay, so a running step can be
// seen), the device's address and its system, and the verification code shown here; the codes
// the two steps were given are kept, and every verification code is answered as wrong. A
// knockDesktopReply of "plainRefused" answers as a peer whose encryption could not be set up,
// until the user chose to pair without it.
class PairingFake : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString knockDesktopReply MEMBER knockDesktopReply)
    Q_PROPERTY(int delayMs MEMBER delayMs)
    Q_PROPERTY(int knockDesktopCalls MEMBER knockDesktopCalls NOTIFY called)
    Q_PROPERTY(bool lastAllowPlain MEMBER lastAllowPlain NOTIFY called)
    Q_PROPERTY(QString lastKnockCode MEMBER lastKnockCode NOTIFY called)
    Q_PROPERTY(QString lastConnectCode MEMBER lastConnectCode NOTIFY called)

public:
    explicit PairingFake(AppFixture *fixture, QObject *parent = nullptr)
        : QObject(parent)
        , m_fixture(fixture)
    {
        PairingRequests requests = PairingRequests::host();
        requests.knockDesktop = [this](QString code, bool allowPlain) -> QCoro::Task<HandshakeResult> {
            ++knockDesktopCalls;
            lastKnockCode = code;
            lastAllowPlain = allowPlain;
            Q_EMIT called();
            co_await QCoro::sleepFor(std::chrono::milliseconds(delayMs));
            const bool refused = knockDesktopReply == QLatin1String("plainRefused");
            if (knockDesktopReply == QLatin1String("record") || (refused && allowPlain))
                co_return HandshakeResult {HandshakeResult::Record,
                    {{QStringLiteral("status"), QStringLiteral("success")},
                        {QStringLiteral("name"), QStringLiteral("Desk B")},
                        {QStringLiteral("ipAddress"), QStringLiteral("192.168.1.20")}}};
            if (refused)
                co_return HandshakeResult {HandshakeResult::EncryptionFailed, {}, std::nullopt,
                    QStringLiteral("could not set up an encrypted connection to 192.168.1.20; not paired"), true};
            co_return HandshakeResult {HandshakeResult::Unreachable, {}};
        };
        // The verification code is always wrong here: nothing joins, and the code sent is kept.
        requests.connectDesktop = [this](QString code, QString) -> QCoro::Task<HandshakeResult> {
            lastConnectCode = code;
            Q_EMIT called();
            co_return HandshakeResult {HandshakeResult::Record, {{QStringLiteral("error"), QStringLiteral("wrong")}}};
        };
        PairingRequests::setCurrent(requests);
    }

    QString knockDesktopReply = QStringLiteral("record");
    int delayMs = 300;
    int knockDesktopCalls = 0;
    bool lastAllowPlain = false;
    QString lastKnockCode;
    QString lastConnectCode;

    // A PC at `address` knocked: the code shown for it, as the server makes it.
    Q_INVOKABLE QString showCode(const QString &address) { return deviceData.pairing.issueCode(address, false); }
    Q_INVOKABLE bool hasCode(const QString &address) const { return deviceData.pairing.shownFor(address).has_value(); }
    Q_INVOKABLE void forgetCodes() { deviceData.pairing = PairingGuard(); }
    Q_INVOKABLE void setIpAddress(const QString &address) { deviceData.ipAddress = address; }
    // As the landing pane does once it found an address; stays set for the whole run.
    Q_INVOKABLE void setIsWifi()
    {
        if (AppContext::current()) AppContext::current()->indexProvider()->setIsWifi();
    }
    Q_INVOKABLE void setOs(const QString &name)
    {
        static const QHash<QString, OsKind> kinds {{QStringLiteral("android"), OsKind::Android},
            {QStringLiteral("ios"), OsKind::IOS}, {QStringLiteral("linux"), OsKind::Linux},
            {QStringLiteral("macos"), OsKind::MacOS}, {QStringLiteral("windows"), OsKind::Windows}};
        m_fixture->platform->kind = kinds.value(name, OsKind::Linux);
    }

Q_SIGNALS:
    void called();

private:
    AppFixture *m_fixture;
};

} // namespace vantrel::test
