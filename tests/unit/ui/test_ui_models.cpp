#include "core/share/index.h"
#include "tests/qml/app_fixture.h"
#include "app/state/app_context.h"
#include "app/state/navigation_service.h"
#include "app/state/pairing_models.h"
#include "app/state/theme.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace vantrel;

Q_DECLARE_METATYPE(vantrel::HandshakeResult::Kind)

namespace {

// Answers the pairing requests with scripted replies and counts them.
struct FakeRequests
{
    HandshakeResult knockDesktopReply;
    HandshakeResult connectDesktopReply;
    bool knockReply = false;
    bool knockRefusedInClear = false; // the knock could not be encrypted until allowed in clear
    QList<bool> knockAllowedPlain;
    int knockDesktopCalls = 0;
    int connectDesktopCalls = 0;
    int knockCalls = 0;
    QString lastKnockAddress, lastKnockPassword, lastConnectAddress, lastKnockCode;

    PairingRequests requests()
    {
        PairingRequests r;
        r.knock = [this](QString address, QString password, bool allowPlain) -> QCoro::Task<HandshakeResult> {
            ++knockCalls;
            lastKnockAddress = address;
            lastKnockPassword = password;
            knockAllowedPlain << allowPlain;
            if (knockRefusedInClear && !allowPlain)
                co_return HandshakeResult {HandshakeResult::EncryptionFailed, {}, std::nullopt,
                    QStringLiteral("could not set up an encrypted connection to %1; not paired").arg(address), true};
            co_return knockReply || knockRefusedInClear ? HandshakeResult {HandshakeResult::Record, {}}
                                                        : HandshakeResult {};
        };
        r.knockDesktop = [this](QString code, bool) -> QCoro::Task<HandshakeResult> {
            ++knockDesktopCalls;
            lastKnockCode = code;
            co_return knockDesktopReply;
        };
        r.connectDesktop = [this](QString, QString address) -> QCoro::Task<HandshakeResult> {
            ++connectDesktopCalls;
            lastConnectAddress = address;
            co_return connectDesktopReply;
        };
        return r;
    }
};

// Stands in for the camera scanner: a code signal and a paused flag.
class FakeScanner : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool paused MEMBER paused)

public:
    bool paused = false;

Q_SIGNALS:
    void codeScanned(const QString &text);
};

QVariantMap peerRecord(const QString &name, const QString &address)
{
    return {{QStringLiteral("status"), QStringLiteral("success")}, {QStringLiteral("name"), name},
        {QStringLiteral("ipAddress"), address}, {QStringLiteral("allowDelete"), true}};
}

} // namespace

// The logic behind the landing and pairing screens, and the navigation bridge, without QML.
class TestUiModels : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void connectionCode_data();
    void connectionCode();
    void qrPayload_data();
    void qrPayload();
    void tryCode_data();
    void tryCode();
    void tryConnectFailures_data();
    void tryConnectFailures();
    void tryConnectJoins_data();
    void tryConnectJoins();
    void tryConnectKeepsDialledAddress_data();
    void tryConnectKeepsDialledAddress();
    void scanJoins_data();
    void scanJoins();
    void scanFailureRescans();
    void scanAsksBeforeJoiningInClear_data();
    void scanAsksBeforeJoiningInClear();
    void scanForeignCodeResumesAtOnce_data();
    void scanForeignCodeResumesAtOnce();
    void landingWaitsForAnAddress();
    void landingFollowsTheName();
    void navigationTellsSheetsFromScreens();
    void themeColours();

private:
    QStringList toasts(const QSignalSpy &spy) const;

    std::unique_ptr<test::AppFixture> m_fixture;
    FakeRequests m_fake;
};

void TestUiModels::init()
{
    m_fixture = std::make_unique<test::AppFixture>();
    QVERIFY(m_fixture->start(OsKind::Linux, QString()));
    m_fake = FakeRequests();
    PairingRequests::setCurrent(m_fake.requests());
}

void TestUiModels::cleanup()
{
    PairingRequests::setCurrent(std::nullopt);
    m_fixture.reset();
}

QStringList TestUiModels::toasts(const QSignalSpy &spy) const
{
    QStringList texts;
    for (const QList<QVariant> &call : spy)
        texts << call.at(0).toString() + (call.at(1).toBool() ? QString() : QStringLiteral(" (good)"));
    return texts;
}

void TestUiModels::connectionCode_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ten digits") << "192.168.1.5"
                                << "32322 35781";
    QTest::newRow("eight digits") << "1.2.3.4"
                                  << "1690 9060";
    QTest::newRow("odd count splits below half") << "10.0.0.1"
                                                 << "1677 72161";
    QTest::newRow("no address") << ""
                                << "";
    QTest::newRow("not an address") << "192.168.x.1"
                                    << "";
}

void TestUiModels::connectionCode()
{
    QFETCH(QString, shown);
    QFETCH(QString, address);
    QCOMPARE(connectionCodeText(address), shown);
}

void TestUiModels::qrPayload_data()
{
    QTest::addColumn<QString>("scanned");
    QTest::addColumn<bool>("valid");
    const auto b64 = [](const QByteArray &text) { return QString::fromLatin1(text.toBase64()); };
    QTest::newRow("ours") << vantrel::qrPayload("192.168.1.9", "Désk ☕", "pw") << true;
    QTest::newRow("two parts") << b64("192.168.1.9|||Desk") << false;
    QTest::newRow("four parts") << b64("192.168.1.9|||Desk|||pw|||more") << false;
    QTest::newRow("not base64") << "http://example.org/a b" << false;
    QTest::newRow("not UTF-8") << b64("192.168.1.9|||\xff\xfe|||pw") << false;
    QTest::newRow("empty") << "" << false;
}

void TestUiModels::qrPayload()
{
    QFETCH(bool, valid);
    QFETCH(QString, scanned);
    const std::optional<QVariantMap> peer = parseQrPayload(scanned);
    QCOMPARE(peer.has_value(), valid);
    if (peer) {
        QCOMPARE(peer->value("ipAddress").toString(), QStringLiteral("192.168.1.9"));
        QCOMPARE(peer->value("name").toString(), QStringLiteral("Désk ☕"));
        QCOMPARE(peer->value("password").toString(), QStringLiteral("pw"));
    }
}

void TestUiModels::tryCode_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<HandshakeResult::Kind>("reply");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QStringList>("toasts");
    QTest::addColumn<bool>("accepted");
    const auto R = HandshakeResult::Record;
    // The gaps and separators a code is shown or written with are dropped; the knock gets its digits.
    QTest::newRow("space inside") << "32322 35781" << R << 1 << QStringList {} << true;
    QTest::newRow("tab, dashes and a line end") << "3232\t235-781\n" << R << 1 << QStringList {} << true;
    QTest::newRow("no-break space and dots") << "3232\u00a0235.781" << R << 1 << QStringList {} << true;
    QTest::newRow("letters") << "3232a" << R << 0 << QStringList {"Invalid code: type its digits and retry"} << false;
    QTest::newRow("a sign") << "+3232235781" << R << 0 << QStringList {"Invalid code: type its digits and retry"}
                            << false;
    QTest::newRow("separators only") << " - " << R << 0 << QStringList {"Invalid code: type its digits and retry"}
                                     << false;
    QTest::newRow("failed") << "3232235781" << HandshakeResult::Absent << 1 << QStringList {"An Error Occurred"}
                            << false;
    QTest::newRow("answered false") << "3232235781" << HandshakeResult::False << 1 << QStringList {"An Error Occurred"}
                                    << false;
    QTest::newRow("already") << "3232235781" << HandshakeResult::Already << 1
                             << QStringList {"You are Already Connected"} << false;
    QTest::newRow("nobody there") << "3232235781" << HandshakeResult::Unreachable << 1
                                  << QStringList {"No Device Found, check code and retry"} << false;
    QTest::newRow("accepted") << "3232235781" << R << 1 << QStringList {} << true;
}

void TestUiModels::tryCode()
{
    QFETCH(int, requests);
    QFETCH(QStringList, toasts);
    const QStringList expectedToasts = toasts;
    QFETCH(QString, code);
    QFETCH(HandshakeResult::Kind, reply);
    QFETCH(bool, accepted);
    m_fake.knockDesktopReply = {reply, peerRecord("Desk B", "192.168.1.20")};
    QSignalSpy toastSpy(AppContext::current(), &AppContext::toastRequested);
    CTPEnterCodeState state;
    state.setCode(code);
    state._tryCode();
    QTRY_VERIFY(!state.isKnocking());
    QCOMPARE(m_fake.knockDesktopCalls, requests);
    if (requests) QCOMPARE(m_fake.lastKnockCode, QStringLiteral("3232235781"));
    QCOMPARE(this->toasts(toastSpy), expectedToasts);
    QCOMPARE(state.codeAccepted(), accepted);
    QCOMPARE(state.code(), accepted ? QString() : code);
    QCOMPARE(state.peerName(), accepted ? QStringLiteral("Desk B") : QString());
    QCOMPARE(state.peerAddress(), accepted ? QStringLiteral("192.168.1.20") : QString());
}

void TestUiModels::tryConnectFailures_data()
{
    QTest::addColumn<HandshakeResult::Kind>("reply");
    QTest::addColumn<QVariantMap>("record");
    QTest::addColumn<QString>("toast");
    QTest::newRow("failed") << HandshakeResult::Absent << QVariantMap() << "An Error Occurred";
    QTest::newRow("answered false") << HandshakeResult::False << QVariantMap() << "An Error Occurred";
    QTest::newRow("already") << HandshakeResult::Already << QVariantMap() << "You are Already Connected";
    QTest::newRow("timed out") << HandshakeResult::Unreachable << QVariantMap() << "Connection Timed out";
    QTest::newRow("wrong code") << HandshakeResult::Record << QVariantMap {{"error", "wrong code"}} << "incorrect code";
}

// A failed second step leaves the panel on the verification code with the typed text.
void TestUiModels::tryConnectFailures()
{
    QFETCH(QVariantMap, record);
    QFETCH(QString, toast);
    QFETCH(HandshakeResult::Kind, reply);
    m_fake.knockDesktopReply = {HandshakeResult::Record, peerRecord("Desk B", "192.168.1.20")};
    m_fake.connectDesktopReply = {reply, record};
    CTPEnterCodeState state;
    state.setCode("3232235781");
    state.submit();
    QTRY_VERIFY(state.codeAccepted());
    QSignalSpy toastSpy(AppContext::current(), &AppContext::toastRequested);
    state.setCode("4711");
    state.submit();
    QTRY_VERIFY(!state.isConnecting());
    QCOMPARE(m_fake.connectDesktopCalls, 1);
    QCOMPARE(m_fake.lastConnectAddress, QStringLiteral("192.168.1.20"));
    QCOMPARE(toasts(toastSpy), QStringList {toast});
    QVERIFY(state.codeAccepted());
    QCOMPARE(state.code(), QStringLiteral("4711"));
    QVERIFY(AppContext::current()->indexProvider()->shareGroup().isEmpty());
}

void TestUiModels::tryConnectJoins_data()
{
    QTest::addColumn<bool>("hadPeers");
    QTest::addColumn<QStringList>("routesAfter");
    QTest::newRow("first peer: only the home screen is left") << false << QStringList {"HomeScreen"};
    QTest::newRow("one more peer: three layers close") << true << QStringList {"HomeScreen"};
}

void TestUiModels::tryConnectJoins()
{
    QFETCH(QStringList, routesAfter);
    QFETCH(bool, hadPeers);
    AppContext *context = AppContext::current();
    if (hadPeers) {
        context->indexProvider()->addToShareGroup("Phone", "192.168.1.30", false);
        context->backTo("HomeScreen");
        context->showAppBottomSheet("AddDevice");
        context->showAppBottomSheet("ConnectTwoPcs");
    } else {
        context->backTo("IndexScreen");
        context->showAppBottomSheet("ConnectTwoPcs");
    }
    context->showAppBottomSheet("CTPEnterCode");
    QSignalSpy navigation(context, &AppContext::navigationRequested);

    m_fake.knockDesktopReply = {HandshakeResult::Record, peerRecord("Desk B", "192.168.1.20")};
    m_fake.connectDesktopReply = {HandshakeResult::Record, peerRecord("Desk B", "192.168.1.20")};
    QSignalSpy toastSpy(context, &AppContext::toastRequested);
    auto *state = new CTPEnterCodeState;
    // The panel goes with the navigation, as its QML view does.
    connect(context, &AppContext::navigationRequested, state, [state] { state->deleteLater(); });
    state->setCode("3232235781");
    state->submit();
    QTRY_VERIFY(state->codeAccepted());
    state->setCode("1234");
    state->submit();
    QTRY_COMPARE(context->screenStack(), routesAfter);
    QCOMPARE(toasts(toastSpy), QStringList {"Paired with Desk B, not encrypted (good)"});
    QStringList kinds;
    for (const QList<QVariant> &call : navigation)
        kinds << call.at(0).toString();
    QCOMPARE(kinds, hadPeers ? QStringList({"back", "back", "back"}) : QStringList({"backTo"}));
    const Record peer = context->indexProvider()->findPeer("192.168.1.20");
    QVERIFY(peer);
    QCOMPARE(peer->value("allowDelete").toBool(), true);
}

// The peer joins at the address the verification code went to, whatever the reply names, and
// may delete only when the reply's "allowDelete" is a boolean true.
void TestUiModels::tryConnectKeepsDialledAddress_data()
{
    QTest::addColumn<QVariant>("allowDelete");
    QTest::addColumn<bool>("granted");
    QTest::newRow("true") << QVariant(true) << true;
    QTest::newRow("false") << QVariant(false) << false;
    QTest::newRow("text yes") << QVariant("yes") << false;
    QTest::newRow("text no") << QVariant("no") << false;
    QTest::newRow("text true") << QVariant("true") << false;
    QTest::newRow("number 1") << QVariant(1.0) << false;
    QTest::newRow("absent") << QVariant() << false;
}

void TestUiModels::tryConnectKeepsDialledAddress()
{
    QFETCH(QVariant, allowDelete);
    QFETCH(bool, granted);
    m_fake.knockDesktopReply = {HandshakeResult::Record, peerRecord("Desk B", "192.168.1.20")};
    QVariantMap joined = peerRecord("Desk B", "192.168.1.99");
    if (allowDelete.isValid())
        joined.insert("allowDelete", allowDelete);
    else
        joined.remove("allowDelete");
    m_fake.connectDesktopReply = {HandshakeResult::Record, joined};
    CTPEnterCodeState state;
    state.setCode("3232235781");
    state.submit();
    QTRY_VERIFY(state.codeAccepted());
    state.setCode("1234");
    state.submit();
    QTRY_VERIFY(!AppContext::current()->indexProvider()->shareGroup().isEmpty());
    QCOMPARE(m_fake.lastConnectAddress, QStringLiteral("192.168.1.20"));
    QVERIFY(!AppContext::current()->indexProvider()->findPeer("192.168.1.99"));
    const Record peer = AppContext::current()->indexProvider()->findPeer("192.168.1.20");
    QVERIFY(peer);
    QCOMPARE(peer->value("allowDelete"), QVariant(granted));
}

void TestUiModels::scanJoins_data()
{
    QTest::addColumn<bool>("fromIndexScreen");
    QTest::addColumn<QStringList>("routesBefore");
    QTest::addColumn<QStringList>("kinds");
    QTest::newRow("from the landing screen")
        << true << QStringList {"IndexScreen", "ScanScreen"} << QStringList {"back", "backTo"};
    QTest::newRow("from the add-device sheet")
        << false << QStringList {"HomeScreen", "AddDevice", "ScanScreen"} << QStringList {"back", "back"};
}

void TestUiModels::scanJoins()
{
    QFETCH(QStringList, kinds);
    QFETCH(bool, fromIndexScreen);
    QFETCH(QStringList, routesBefore);
    AppContext *context = AppContext::current();
    context->backTo(routesBefore.first());
    for (const QString &route : routesBefore.mid(1)) {
        if (route == QLatin1String("AddDevice"))
            context->showAppBottomSheet(route);
        else
            context->to(route);
    }
    m_fake.knockReply = true;
    QSignalSpy navigation(context, &AppContext::navigationRequested);
    QSignalSpy toastSpy(context, &AppContext::toastRequested);
    FakeScanner scanner;
    ScanScreenState state;
    state.setFromIndexScreen(fromIndexScreen);
    state._onQRViewCreated(&scanner);
    Q_EMIT scanner.codeScanned(vantrel::qrPayload("192.168.1.9", "Desk", "secret"));
    QTRY_COMPARE(navigation.size(), 2);
    QStringList seen;
    for (const QList<QVariant> &call : navigation)
        seen << call.at(0).toString();
    QCOMPARE(seen, kinds);
    QCOMPARE(context->screenStack(), QStringList {"HomeScreen"});
    QCOMPARE(m_fake.lastKnockAddress, QStringLiteral("192.168.1.9"));
    QCOMPARE(m_fake.lastKnockPassword, QStringLiteral("secret"));
    QCOMPARE(toasts(toastSpy), QStringList {"connecting... (good)"});
    QVERIFY(scanner.paused);
}

// A refused join keeps the camera paused for 1200 ms (a coarse timer may fire 5 % early); codes
// read meanwhile are not sent.
void TestUiModels::scanFailureRescans()
{
    FakeScanner scanner;
    ScanScreenState state;
    state._onQRViewCreated(&scanner);
    QElapsedTimer clock;
    clock.start();
    const QString code = vantrel::qrPayload("192.168.1.9", "Desk", "wrong");
    Q_EMIT scanner.codeScanned(code);
    QVERIFY(scanner.paused);
    Q_EMIT scanner.codeScanned(code);
    QCOMPARE(m_fake.knockCalls, 1);
    QTRY_VERIFY_WITH_TIMEOUT(!scanner.paused, 3000);
    QVERIFY2(clock.elapsed() >= ScanScreenState::kRescanMs * 9 / 10, qPrintable(QString::number(clock.elapsed())));
    Q_EMIT scanner.codeScanned(code);
    QCOMPARE(m_fake.knockCalls, 2);
}

// A join that could not be encrypted asks first, with the camera paused; yes joins again in
// clear (asked once), no reads codes again and says why nothing was joined.
void TestUiModels::scanAsksBeforeJoiningInClear_data()
{
    QTest::addColumn<bool>("answer");
    QTest::newRow("yes") << true;
    QTest::newRow("no") << false;
}

void TestUiModels::scanAsksBeforeJoiningInClear()
{
    QFETCH(bool, answer);
    AppContext *context = AppContext::current();
    context->backTo("IndexScreen");
    context->to("ScanScreen");
    m_fake.knockRefusedInClear = true;
    FakeScanner scanner;
    ScanScreenState state;
    state.setFromIndexScreen(true);
    state._onQRViewCreated(&scanner);
    QSignalSpy toastSpy(context, &AppContext::toastRequested);
    Q_EMIT scanner.codeScanned(vantrel::qrPayload("192.168.1.9", "Desk", "secret"));
    QTRY_VERIFY(!state.plainQuestion().isEmpty());
    QVERIFY(state.plainQuestion().startsWith("could not set up an encrypted connection to 192.168.1.9; not paired"));
    QVERIFY(state.plainQuestion().contains("Join without encryption?"));
    QTest::qWait(ScanScreenState::kRescanMs * 2);
    QVERIFY2(scanner.paused, "no code is read while the question waits");
    Q_EMIT scanner.codeScanned(vantrel::qrPayload("192.168.1.9", "Desk", "secret"));
    QCOMPARE(m_fake.knockCalls, 1);

    state.answerPlain(answer);
    QVERIFY(state.plainQuestion().isEmpty());
    if (answer) {
        QTRY_COMPARE(context->screenStack(), QStringList {"HomeScreen"});
        QCOMPARE(m_fake.knockAllowedPlain, QList<bool>({false, true}));
        return;
    }
    QCOMPARE(m_fake.knockCalls, 1);
    QCOMPARE(
        toasts(toastSpy).last(), QStringLiteral("could not set up an encrypted connection to 192.168.1.9; not paired"));
    QTRY_VERIFY_WITH_TIMEOUT(!scanner.paused, 3000);
    QCOMPARE(context->currentScreen(), QStringLiteral("ScanScreen"));
}

void TestUiModels::scanForeignCodeResumesAtOnce_data()
{
    QTest::addColumn<QString>("scanned");
    QTest::newRow("two parts") << QString::fromLatin1(QByteArray("192.168.1.9|||Desk").toBase64());
    QTest::newRow("four parts") << QString::fromLatin1(QByteArray("a|||b|||c|||d").toBase64());
    QTest::newRow("a web address") << "https://example.org/";
}

void TestUiModels::scanForeignCodeResumesAtOnce()
{
    QFETCH(QString, scanned);
    FakeScanner scanner;
    ScanScreenState state;
    state._onQRViewCreated(&scanner);
    QSignalSpy toastSpy(AppContext::current(), &AppContext::toastRequested);
    Q_EMIT scanner.codeScanned(scanned);
    QVERIFY(!scanner.paused);
    QCOMPARE(m_fake.knockCalls, 0);
    QCOMPARE(toasts(toastSpy), QStringList {"connecting... (good)"});
}

void TestUiModels::landingWaitsForAnAddress()
{
    IndexCenterPaneState pane;
    pane.start();
    QVERIFY(pane.qrText().isEmpty());
    QVERIFY(!pane.isWifi());
    QVERIFY(!deviceData.ipAddress);

    test::AppFixture::setAddress(*m_fixture->platform, "192.168.5.7");
    QElapsedTimer clock;
    clock.start();
    QTRY_VERIFY_WITH_TIMEOUT(pane.isWifi(), IndexCenterPaneState::kRetryMs + 1000);
    QVERIFY(clock.elapsed() <= IndexCenterPaneState::kRetryMs + 500);
    QCOMPARE(deviceData.ipAddress.value_or(QString()), QStringLiteral("192.168.5.7"));
    QCOMPARE(pane.qrText(), vantrel::qrPayload("192.168.5.7", deviceData.name, deviceData.password));
}

// A new name reaches the QR code within 3 s; the server is not started again for it.
void TestUiModels::landingFollowsTheName()
{
    test::AppFixture::setAddress(*m_fixture->platform, "192.168.5.7");
    QSignalSpy toastSpy(AppContext::current(), &AppContext::toastRequested);
    IndexCenterPaneState pane;
    pane.start();
    QVERIFY(pane.isWifi());
    const int serverStarts = int(toastSpy.size()); // each start on this made-up address fails with a toast
    deviceData.name = QStringLiteral("Renamed");
    QTRY_COMPARE_WITH_TIMEOUT(pane.qrText(), vantrel::qrPayload("192.168.5.7", "Renamed", deviceData.password),
        IndexCenterPaneState::kRefreshMs + 1000);
    QCOMPARE(int(toastSpy.size()), serverStarts);
}

void TestUiModels::navigationTellsSheetsFromScreens()
{
    AppContext *context = AppContext::current();
    NavigationService navigation(context);
    QSignalSpy push(&navigation, &NavigationService::pushScreen);
    QSignalSpy pop(&navigation, &NavigationService::popScreen);
    QSignalSpy open(&navigation, &NavigationService::openSheet);
    QSignalSpy close(&navigation, &NavigationService::closeSheet);
    QSignalSpy replace(&navigation, &NavigationService::replaceAll);

    QCOMPARE(navigation.currentScreen(), QStringLiteral("/"));
    navigation.backTo("HomeScreen");
    QCOMPARE(replace.size(), 1);
    context->showAppBottomSheet("AddDevice");
    navigation.to("ScanScreen", {{"fromIndexScreen", false}});
    QCOMPARE(push.size(), 1);
    QCOMPARE(push.at(0).at(1).toMap().value("fromIndexScreen"), QVariant(false));
    QCOMPARE(navigation.currentScreen(), QStringLiteral("ScanScreen"));
    QCOMPARE(navigation.sheetCount(), 1);
    navigation.back();
    QCOMPARE(pop.size(), 1);
    QCOMPARE(close.size(), 0);
    context->back();
    QCOMPARE(close.size(), 1);
    QCOMPARE(navigation.currentScreen(), QStringLiteral("HomeScreen"));
    context->showAppBottomSheet("VerificationCode", {{"code", "1234"}});
    QCOMPARE(open.size(), 2);
    context->backTo("IndexScreen");
    QCOMPARE(navigation.sheetCount(), 0);
    QCOMPARE(replace.size(), 2);
}

void TestUiModels::themeColours()
{
    AppTheme theme;
    theme.setDark(false);
    QCOMPARE(theme.primary(), QColor(0xFF001EB6));
    QCOMPARE(theme.background(), QColor(0xFFECECEC));
    QCOMPARE(theme.foreground(), QColor(Qt::black));
    QSignalSpy changed(&theme, &AppTheme::changed);
    theme.setDark(true);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(theme.primary(), QColor(0xFF42B7FF));
    QCOMPARE(theme.background(), QColor(Qt::black));
    QCOMPARE(theme.destructive(), QColor(0xFFFF685E));
    QCOMPARE(theme.success(), QColor(0xFF7AFE7F));
}

QTEST_MAIN(TestUiModels)

#include "test_ui_models.moc"
