#include "app/state/pairing_models.h"

#include "platform/platform.h"
#include "core/share/index.h"
#include "app/state/app_context.h"
#include "core/functions.h"
#include "core/global.h"

#include <QCoroTimer>
#include <QStringDecoder>

#include <chrono>

namespace vantrel {

namespace {

std::optional<PairingRequests> s_requests;

const QString kSeparator = QStringLiteral("|||");

void toast(const QString &text, bool isError = true)
{
    if (AppContext::current()) AppContext::current()->showAppToast(text, isError);
}

// What the panels ask when a pairing could not be encrypted: `failure` says why.
QString plainQuestionFor(const QString &failure, const QString &what)
{
    return failure + QStringLiteral(".\n\n") + what
        + QStringLiteral(" without encryption? Anyone on this network could then read what you share.");
}

// The digits of a code as the user typed or pasted it: the connection code is shown in two
// groups ("32322 52682"), and people copy codes with the gaps, dashes or dots they were shown
// or wrote down. Those are dropped; anything else (a letter, a sign) makes no code at all.
std::optional<QString> codeDigits(const QString &typed)
{
    QString digits;
    digits.reserve(typed.size());
    for (const QChar c : typed) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits.append(c);
        else if (!(c.isSpace() || c.category() == QChar::Punctuation_Dash
                     || c.category() == QChar::Punctuation_Connector || c == QLatin1Char('.')
                     || c == QLatin1Char(',') || c == QLatin1Char('/') || c == QChar(0x00B7)))
            return std::nullopt;
    }
    if (digits.isEmpty()) return std::nullopt;
    return digits;
}

const QString kInvalidCode = QStringLiteral("Invalid code: type its digits and retry");

} // namespace

PairingRequests PairingRequests::host()
{
    return {[](QString ipAddress, QString password, bool allowPlain) {
                return Host::knock(ipAddress, password, allowPlain);
            },
        [](QString code, bool allowPlain) { return Host::knockDesktop(code, allowPlain); }, &Host::connectDesktop};
}

const PairingRequests &PairingRequests::current()
{
    if (!s_requests) s_requests = host();
    return *s_requests;
}

void PairingRequests::setCurrent(std::optional<PairingRequests> requests)
{
    s_requests = std::move(requests);
}

QString qrPayload(const QString &ipAddress, const QString &name, const QString &password)
{
    const QString text = ipAddress + kSeparator + name + kSeparator + password;
    return QString::fromLatin1(text.toUtf8().toBase64());
}

std::optional<QVariantMap> parseQrPayload(const QString &scanned)
{
    const auto decoded = QByteArray::fromBase64Encoding(scanned.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || scanned.isEmpty()) return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(*decoded);
    if (utf8.hasError()) return std::nullopt;
    const QStringList parts = text.split(kSeparator);
    if (parts.size() != 3) return std::nullopt;
    return QVariantMap {{QStringLiteral("ipAddress"), parts[0]}, {QStringLiteral("name"), parts[1]},
        {QStringLiteral("password"), parts[2]}};
}

QString connectionCodeText(const QString &ipAddress)
{
    const std::optional<quint32> n = ipToInt(ipAddress);
    if (!n) return {};
    QString code = QString::number(*n);
    code.insert(code.size() / 2, QLatin1Char(' '));
    return code;
}

// --- DeviceFacts ------------------------------------------------------------------------

QString DeviceFacts::os() const
{
    return deviceData.os;
}

QString DeviceFacts::osIcon() const
{
    return iconFor(deviceData.os);
}

QString DeviceFacts::iconFor(const QString &system)
{
    const QString os = system.toLower();
    if (os.contains(QLatin1String("window"))) return QStringLiteral("laptop");
    if (os.contains(QLatin1String("andr"))) return QStringLiteral("android");
    if (os.contains(QLatin1String("mac")) || os.contains(QLatin1String("ios")) || os.contains(QLatin1String("iphone"))
        || os.contains(QLatin1String("ipad")) || os.contains(QLatin1String("darwin")))
        return QStringLiteral("apple");
    // Linux and the other free systems.
    return QStringLiteral("linux");
}

bool DeviceFacts::isWindows() const
{
    return Platform::isRegistered() && Platform::instance().os() == OsKind::Windows;
}

bool DeviceFacts::isDesktop() const
{
    if (!Platform::isRegistered()) return false;
    const OsKind kind = Platform::instance().os();
    return kind == OsKind::Windows || kind == OsKind::Linux || kind == OsKind::MacOS;
}

bool DeviceFacts::isPhone() const
{
    if (!Platform::isRegistered()) return false;
    const OsKind kind = Platform::instance().os();
    return kind == OsKind::Android || kind == OsKind::IOS;
}

QString DeviceFacts::qrPayload() const
{
    return vantrel::qrPayload(deviceData.ipAddress.value_or(QString()), deviceData.name, deviceData.password);
}

QString DeviceFacts::connectionCode() const
{
    return connectionCodeText(deviceData.ipAddress.value_or(QString()));
}

bool DeviceFacts::refreshAddress() const
{
    if (!Platform::isRegistered()) return false;
    const std::optional<QString> address = getMyIp(Platform::instance());
    if (address) deviceData.ipAddress = address;
    return address.has_value();
}

void DeviceFacts::disconnectAll() const
{
    Host::disconnectAll();
}

bool DeviceFacts::declinePairing(const QString &ipAddress) const
{
    return deviceData.pairing.decline(ipAddress);
}

// --- IndexCenterPaneState ---------------------------------------------------------------

IndexCenterPaneState::IndexCenterPaneState(QObject *parent)
    : QObject(parent)
{
    m_refresh.setInterval(kRefreshMs);
    connect(&m_refresh, &QTimer::timeout, this, &IndexCenterPaneState::refresh);
    m_retry.setSingleShot(true);
    m_retry.setInterval(kRetryMs);
    connect(&m_retry, &QTimer::timeout, this, &IndexCenterPaneState::_prepare);
}

bool IndexCenterPaneState::isWifi() const
{
    return AppContext::current() && AppContext::current()->indexProvider()->isWifi();
}

void IndexCenterPaneState::start()
{
    m_refresh.start();
    _prepare();
}

void IndexCenterPaneState::_prepare()
{
    m_retry.stop();
    const std::optional<QString> address = Platform::isRegistered() ? getMyIp(Platform::instance()) : std::nullopt;
    if (!address) {
        Q_EMIT changed();
        m_retry.start();
        return;
    }
    deviceData.ipAddress = address;
    // The server reports its own failures; the QR code shows regardless.
    Host::hostFileSystem();
    if (AppContext::current()) AppContext::current()->indexProvider()->setIsWifi();
    m_qrText = vantrel::qrPayload(*address, deviceData.name, deviceData.password);
    Q_EMIT changed();
}

// Keeps the QR code on the current address and name; never starts the server.
void IndexCenterPaneState::refresh()
{
    if (!Platform::isRegistered()) return;
    if (const std::optional<QString> address = getMyIp(Platform::instance())) {
        deviceData.ipAddress = address;
        m_qrText = vantrel::qrPayload(*address, deviceData.name, deviceData.password);
    }
    Q_EMIT changed();
}

// --- CTPEnterCodeState ------------------------------------------------------------------

CTPEnterCodeState::CTPEnterCodeState(QObject *parent)
    : QObject(parent)
    , m_requests(PairingRequests::current())
{
}

void CTPEnterCodeState::setCode(const QString &code)
{
    if (m_code == code) return;
    m_code = code;
    Q_EMIT changed();
}

void CTPEnterCodeState::submit()
{
    if (!m_plainQuestion.isEmpty()) return;
    if (m_codeAccepted)
        _tryConnect();
    else
        _tryCode();
}

void CTPEnterCodeState::_tryCode()
{
    tryCodeTask();
}

void CTPEnterCodeState::_tryConnect()
{
    tryConnectTask();
}

// The failures both pairing steps report alike; true when `kind` is one of them (its toast
// shown), false for a record to act on. Only "unreachable" is worded per step.
static bool toastFailedStep(HandshakeResult::Kind kind, const QString &unreachable)
{
    switch (kind) {
    case HandshakeResult::Absent:
    case HandshakeResult::False:
        toast(QStringLiteral("An Error Occurred"));
        return true;
    case HandshakeResult::Already:
        toast(QStringLiteral("You are Already Connected"));
        return true;
    case HandshakeResult::Unreachable:
        toast(unreachable);
        return true;
    case HandshakeResult::Record:
    case HandshakeResult::EncryptionFailed: // the panel's own business
        break;
    }
    return false;
}

bool CTPEnterCodeState::encryptionFailed(const HandshakeResult &result, bool secondStep)
{
    if (result.kind != HandshakeResult::EncryptionFailed) return false;
    // Asked once per pairing: after a yes the pairing may go in clear and does not stop here.
    if (!result.plainPossible || m_allowPlain) {
        toast(result.failure);
        return true;
    }
    m_plainFailure = result.failure;
    m_plainQuestion = plainQuestionFor(result.failure, QStringLiteral("Pair"));
    m_questionAtSecondStep = secondStep;
    return true;
}

void CTPEnterCodeState::answerPlain(bool pairWithoutEncryption)
{
    if (m_plainQuestion.isEmpty()) return;
    m_plainQuestion.clear();
    Q_EMIT changed();
    if (!pairWithoutEncryption) {
        toast(m_plainFailure);
        return;
    }
    m_allowPlain = true;
    if (m_questionAtSecondStep)
        _tryConnect();
    else
        _tryCode();
}

// The other PC's answer to the verification code: a wrong code, or the peer to join at
// `address`, the one the code was sent to (whatever the reply says). `self` is null when the
// panel closed while the answer was on its way; the join happens anyway. The panel is reached
// only through `self`, so a closed panel is never touched.
void CTPEnterCodeState::joinFromReply(
    const QVariantMap &reply, const QString &address, bool encrypted, const QPointer<CTPEnterCodeState> &self)
{
    if (reply.contains(QStringLiteral("error"))) {
        toast(QStringLiteral("incorrect code"));
        return;
    }
    const QString name = reply.value(QStringLiteral("name")).toString();
    // Only JSON true grants deletion: a text ("no") or a number would read as true.
    const QVariant allowDelete = reply.value(QStringLiteral("allowDelete"));
    const bool deletionAllowed = allowDelete.typeId() == QMetaType::Bool && allowDelete.toBool();
    if (self) {
        self->m_peerName = name;
        self->m_peerAddress = address;
    }
    toast(pairedText(name, encrypted), false);
    if (!self || !AppContext::current()) return;
    AppContext *context = AppContext::current();
    const int size = context->indexProvider()->addToShareGroup(name, address, deletionAllowed);
    if (self) self->m_code.clear();
    // Navigating closes the panel.
    if (size == 1) {
        context->backTo(QStringLiteral("HomeScreen"));
    } else {
        // The code panel, the connect-two-PCs sheet and the add-device sheet.
        for (int i = 0; i < 3; ++i)
            context->back();
    }
}

QCoro::Task<void> CTPEnterCodeState::tryCodeTask()
{
    const std::optional<QString> code = codeDigits(m_code);
    if (!code) {
        toast(kInvalidCode);
        co_return;
    }
    m_isKnocking = true;
    Q_EMIT changed();

    QPointer<CTPEnterCodeState> self(this);
    // The request is copied into this task: the panel, and its requests with it, may go
    // while the request waits, and a request's own state must outlive its wait.
    const auto knockDesktop = m_requests.knockDesktop;
    const HandshakeResult result = co_await knockDesktop(*code, m_allowPlain);
    if (!self) {
        // The panel closed while the other PC took its time; a failure is still told.
        if (result.kind == HandshakeResult::EncryptionFailed)
            toast(result.failure);
        else
            toastFailedStep(result.kind, QStringLiteral("No Device Found, check code and retry"));
        co_return;
    }
    if (encryptionFailed(result, false)) {
        // Asked or told; the connection code stays for a second try.
    } else if (!toastFailedStep(result.kind, QStringLiteral("No Device Found, check code and retry"))) {
        m_codeAccepted = true;
        m_peerName = result.record.value(QStringLiteral("name")).toString();
        m_peerAddress = result.record.value(QStringLiteral("ipAddress")).toString();
        m_code.clear();
    }
    m_isKnocking = false;
    Q_EMIT changed();
}

QCoro::Task<void> CTPEnterCodeState::tryConnectTask()
{
    const std::optional<QString> code = codeDigits(m_code);
    if (!code) {
        toast(kInvalidCode);
        co_return;
    }
    m_isConnecting = true;
    Q_EMIT changed();

    QPointer<CTPEnterCodeState> self(this);
    const auto connectDesktop = m_requests.connectDesktop; // outlives the panel, as above
    const QString address = m_peerAddress;
    const HandshakeResult result = co_await connectDesktop(*code, address);
    if (self && encryptionFailed(result, true)) {
        // Asked or told; the verification code stays for a second try.
    } else if (result.kind == HandshakeResult::EncryptionFailed) {
        toast(result.failure); // the panel closed meanwhile: no one to ask
    } else if (!toastFailedStep(result.kind, QStringLiteral("Connection Timed out"))) {
        joinFromReply(result.record, address, result.pin.has_value(), self);
        // What this pairing established replaces what an earlier one pinned; a wrong code
        // joined nobody and changes nothing.
        if (!result.record.contains(QStringLiteral("error")) && AppContext::current())
            AppContext::current()->indexProvider()->pinPeer(address, result.pin);
    }
    if (!self) co_return;
    m_isConnecting = false;
    Q_EMIT changed();
}

// --- ScanScreenState --------------------------------------------------------------------

ScanScreenState::ScanScreenState(QObject *parent)
    : QObject(parent)
    , m_requests(PairingRequests::current())
{
}

void ScanScreenState::setFromIndexScreen(bool value)
{
    if (m_fromIndexScreen == value) return;
    m_fromIndexScreen = value;
    Q_EMIT fromIndexScreenChanged();
}

void ScanScreenState::_onQRViewCreated(QObject *controller)
{
    if (m_controller) disconnect(m_controller, nullptr, this, nullptr);
    m_controller = controller;
    if (controller) connect(controller, SIGNAL(codeScanned(QString)), this, SLOT(onCodeScanned(QString)));
}

void ScanScreenState::setPaused(bool paused)
{
    if (m_controller) m_controller->setProperty("paused", paused);
}

void ScanScreenState::onCodeScanned(const QString &text)
{
    // The scanner keeps reporting the code in view; one attempt at a time.
    if (m_controller && m_controller->property("paused").toBool()) return;
    handle(text);
}

QCoro::Task<void> ScanScreenState::handle(QString text)
{
    setPaused(true);
    toast(QStringLiteral("connecting..."), false);
    // A code that is not ours (other text, not base64) is passed over like a malformed one.
    const std::optional<QVariantMap> peer = parseQrPayload(text);
    if (!peer) {
        setPaused(false);
        co_return;
    }
    co_await join(
        peer->value(QStringLiteral("ipAddress")).toString(), peer->value(QStringLiteral("password")).toString(), false);
}

QCoro::Task<void> ScanScreenState::join(QString ipAddress, QString password, bool allowPlain)
{
    QPointer<ScanScreenState> self(this);
    const auto knock = m_requests.knock; // outlives the screen, as the code panel's requests do
    const HandshakeResult result = co_await knock(ipAddress, password, allowPlain);
    if (!self) {
        if (result.kind == HandshakeResult::EncryptionFailed) toast(result.failure);
        co_return;
    }
    if (result.kind == HandshakeResult::Record) {
        AppContext *context = AppContext::current();
        if (!context) co_return;
        if (m_fromIndexScreen) {
            context->back();
            context->backTo(QStringLiteral("HomeScreen"));
        } else {
            context->back();
            context->back();
        }
        co_return;
    }
    if (result.kind == HandshakeResult::EncryptionFailed) {
        if (result.plainPossible && !allowPlain) {
            // The camera stays paused until the answer.
            m_pendingAddress = ipAddress;
            m_pendingPassword = password;
            m_plainFailure = result.failure;
            setPlainQuestion(plainQuestionFor(result.failure, QStringLiteral("Join")));
            co_return;
        }
        toast(result.failure);
    }
    co_await rescanSoon();
}

void ScanScreenState::answerPlain(bool joinWithoutEncryption)
{
    if (m_plainQuestion.isEmpty()) return;
    setPlainQuestion(QString());
    if (joinWithoutEncryption) {
        join(m_pendingAddress, m_pendingPassword, true);
        return;
    }
    toast(m_plainFailure);
    rescanSoon();
}

QCoro::Task<void> ScanScreenState::rescanSoon()
{
    QPointer<ScanScreenState> self(this);
    co_await QCoro::sleepFor(std::chrono::milliseconds(kRescanMs));
    if (self) setPaused(false);
}

void ScanScreenState::setPlainQuestion(const QString &question)
{
    if (m_plainQuestion == question) return;
    m_plainQuestion = question;
    Q_EMIT plainQuestionChanged();
}

} // namespace vantrel
