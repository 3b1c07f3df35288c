#pragma once

#include "providers/index.h"
#include "tests/qml/app_fixture.h"
#include "utils/app_context.h"
#include "utils/pairing_models.h"

#include <QCoroTimer>
#include <QObject>
#include <QTimer>

#include <chrono>

namespace vantrel::test {

// What the QML suites steer: the pairing replies (after a delay, so a running step can be
// seen), the device's address and its system.
class PairingFake : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString knockDesktopReply MEMBER knockDesktopReply)
    Q_PROPERTY(int delayMs MEMBER delayMs)
    Q_PROPERTY(int knockDesktopCalls MEMBER knockDesktopCalls NOTIFY called)

public:
    explicit PairingFake(AppFixture *fixture, QObject *parent = nullptr)
        : QObject(parent)
        , m_fixture(fixture)
    {
        PairingRequests requests = PairingRequests::host();
        requests.knockDesktop = [this](QString) -> QCoro::Task<HandshakeResult> {
            ++knockDesktopCalls;
            Q_EMIT called();
            co_await QCoro::sleepFor(std::chrono::milliseconds(delayMs));
            if (knockDesktopReply == QLatin1String("record"))
                co_return HandshakeResult {HandshakeResult::Record,
                    {{QStringLiteral("status"), QStringLiteral("success")},
                        {QStringLiteral("name"), QStringLiteral("Desk B")},
                        {QStringLiteral("ipAddress"), QStringLiteral("192.168.1.20")}}};
            co_return HandshakeResult {HandshakeResult::Unreachable, {}};
        };
        PairingRequests::setCurrent(requests);
    }

    QString knockDesktopReply = QStringLiteral("record");
    int delayMs = 300;
    int knockDesktopCalls = 0;

    Q_INVOKABLE void setIpAddress(const QString &address) { deviceData.ipAddress = address; }
    // As the landing pane does once it found an address; stays set for the whole run.
    Q_INVOKABLE void setIsWifi()
    {
        if (deviceData.context) deviceData.context->indexProvider()->setIsWifi();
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
