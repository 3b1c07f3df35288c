#pragma once

#include "core/peer/host.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <optional>

namespace vantrel {

// The three pairing requests, as the panels below send them. The default sends them with
// `Host`; tests put an answering fake in their place. `allowPlain` is the user's answer to the
// question whether to pair without encryption.
struct PairingRequests
{
    std::function<QCoro::Task<HandshakeResult>(QString ipAddress, QString password, bool allowPlain)> knock;
    std::function<QCoro::Task<HandshakeResult>(QString code, bool allowPlain)> knockDesktop;
    std::function<QCoro::Task<HandshakeResult>(QString code, QString ipAddress)> connectDesktop;

    static PairingRequests host();
    static const PairingRequests &current();
    // Replaces the requests for every panel made afterwards; an empty value restores `host()`.
    static void setCurrent(std::optional<PairingRequests> requests);
};

// The QR payload of this device: base64 (standard alphabet, padded) of the UTF-8 text
// address + "|||" + name + "|||" + password.
QString qrPayload(const QString &ipAddress, const QString &name, const QString &password);

// The fields of a scanned payload ("ipAddress", "name", "password"), or nothing when the text
// is not strict base64 of UTF-8 text in exactly three "|||"-separated parts.
std::optional<QVariantMap> parseQrPayload(const QString &scanned);

// The connection code of an address as shown to the user: the decimal number split after
// half its digits (rounded down) by one space; empty when the address has no code.
QString connectionCodeText(const QString &ipAddress);

// What the landing screen and its sheets read about this device, and the way out of the
// share group for the home screen.
class DeviceFacts : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString os READ os CONSTANT)
    Q_PROPERTY(QString osIcon READ osIcon CONSTANT)
    Q_PROPERTY(bool isWindows READ isWindows CONSTANT)
    Q_PROPERTY(bool isDesktop READ isDesktop CONSTANT)
    Q_PROPERTY(bool isPhone READ isPhone CONSTANT)

public:
    using QObject::QObject;

    QString os() const;
    // "laptop" (Windows), "android", "apple" (macOS, iOS) or "linux", from the system's description.
    QString osIcon() const;
    // The same icon for another device's system, as a peer or a nearby device names it.
    Q_INVOKABLE static QString iconFor(const QString &system);
    bool isWindows() const;
    // Windows, Linux and macOS pair with each other by connection code.
    bool isDesktop() const;
    // Android and iOS scan the other device's QR code.
    bool isPhone() const;

    // Read afresh at each call: the address and the name change while the app runs.
    Q_INVOKABLE QString qrPayload() const;
    Q_INVOKABLE QString connectionCode() const;
    // Asks for the address again and keeps it when one is found; the server is not started.
    Q_INVOKABLE bool refreshAddress() const;
    // Leaves the share group: every peer is told, then the group is emptied. Does not wait.
    Q_INVOKABLE void disconnectAll() const;
    // The owner refuses the verification code shown for `ipAddress` (the sheet's Decline): the
    // code is dropped, so the other side is told as for a wrong code, and that address pauses as
    // after wrong codes. False when no code was shown for it any more.
    Q_INVOKABLE bool declinePairing(const QString &ipAddress) const;
};

// The landing pane: finds the address, starts the server, and keeps the QR text current.
// Lives as long as its pane; its timers stop with it.
class IndexCenterPaneState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString qrText READ qrText NOTIFY changed)
    Q_PROPERTY(bool isWifi READ isWifi NOTIFY changed)

public:
    explicit IndexCenterPaneState(QObject *parent = nullptr);

    static constexpr int kRefreshMs = 3000; // how soon a new name or address reaches the QR code
    static constexpr int kRetryMs = 4000; // the wait between looks for an address

    QString qrText() const { return m_qrText; }
    bool isWifi() const;

    // Starts the 3-second refresh and the first preparation.
    Q_INVOKABLE void start();
    // One look for the address; with one the server starts and the QR code shows, without
    // one another look follows in 4 seconds.
    Q_INVOKABLE void _prepare();

Q_SIGNALS:
    void changed();

private:
    void refresh();

    QString m_qrText;
    QTimer m_refresh;
    QTimer m_retry;
};

// The code panel of a PC-to-PC pairing: first the other PC's connection code, then the
// verification code it shows. `_tryCode` and `_tryConnect` may overlap (Enter submits while
// a step runs); each acts on its own reply.
//
// When a step could not be encrypted although it should be (HandshakeResult::EncryptionFailed
// with plainPossible), the panel asks once whether to pair without encryption: `plainQuestion`
// holds the question until `answerPlain` is called; the default answer is no. A yes repeats
// that step without encryption, and the rest of this pairing may go in clear too.
class CTPEnterCodeState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isKnocking READ isKnocking NOTIFY changed)
    Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY changed)
    Q_PROPERTY(bool codeAccepted READ codeAccepted NOTIFY changed)
    Q_PROPERTY(QString peerName READ peerName NOTIFY changed)
    Q_PROPERTY(QString peerAddress READ peerAddress NOTIFY changed)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(QString plainQuestion READ plainQuestion NOTIFY changed)

public:
    explicit CTPEnterCodeState(QObject *parent = nullptr);

    bool isKnocking() const { return m_isKnocking; }
    bool isConnecting() const { return m_isConnecting; }
    bool codeAccepted() const { return m_codeAccepted; }
    QString peerName() const { return m_peerName; }
    QString peerAddress() const { return m_peerAddress; }
    QString code() const { return m_code; }
    void setCode(const QString &code);
    // The running step of the panel's main button.
    bool isLoading() const { return m_codeAccepted ? m_isConnecting : m_isKnocking; }
    QString plainQuestion() const { return m_plainQuestion; }

    // What Enter and the main button do: the first step until the code was accepted. Nothing
    // while the question is asked.
    Q_INVOKABLE void submit();
    Q_INVOKABLE void _tryCode();
    Q_INVOKABLE void _tryConnect();
    // The answer to `plainQuestion`: yes repeats the step that asked without encryption; no
    // leaves it unpaired (with a toast saying so).
    Q_INVOKABLE void answerPlain(bool pairWithoutEncryption);

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> tryCodeTask();
    QCoro::Task<void> tryConnectTask();
    static void joinFromReply(
        const QVariantMap &reply, const QString &address, bool encrypted, const QPointer<CTPEnterCodeState> &self);
    // Handles a step that could not be encrypted; true when `result` was one.
    bool encryptionFailed(const HandshakeResult &result, bool secondStep);

    PairingRequests m_requests;
    bool m_isKnocking = false;
    bool m_isConnecting = false;
    bool m_codeAccepted = false;
    QString m_peerName;
    QString m_peerAddress;
    QString m_code;
    bool m_allowPlain = false; // the user chose to pair without encryption
    QString m_plainQuestion;
    QString m_plainFailure; // what the question is about, shown when the answer is no
    bool m_questionAtSecondStep = false;
};

// The scan screen's logic. The camera scanner is its controller: a QObject with a
// `codeScanned(QString)` signal and a writable bool property `paused`. A join that could not be
// encrypted asks, as the code panel does, whether to join without encryption; the camera stays
// paused until the answer.
class ScanScreenState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool fromIndexScreen READ fromIndexScreen WRITE setFromIndexScreen NOTIFY fromIndexScreenChanged)
    Q_PROPERTY(QString plainQuestion READ plainQuestion NOTIFY plainQuestionChanged)

public:
    explicit ScanScreenState(QObject *parent = nullptr);

    static constexpr int kRescanMs = 1200; // pause after a failed join before reading again

    bool fromIndexScreen() const { return m_fromIndexScreen; }
    void setFromIndexScreen(bool value);

    QString plainQuestion() const { return m_plainQuestion; }

    // Keeps the scanner (not owned) and handles each code it reads.
    Q_INVOKABLE void _onQRViewCreated(QObject *controller);
    // The answer to `plainQuestion`: yes joins again without encryption, no goes back to reading
    // codes.
    Q_INVOKABLE void answerPlain(bool joinWithoutEncryption);

Q_SIGNALS:
    void fromIndexScreenChanged();
    void plainQuestionChanged();

private Q_SLOTS:
    void onCodeScanned(const QString &text);

private:
    QCoro::Task<void> handle(QString text);
    QCoro::Task<void> join(QString ipAddress, QString password, bool allowPlain);
    QCoro::Task<void> rescanSoon();
    void setPaused(bool paused);
    void setPlainQuestion(const QString &question);

    PairingRequests m_requests;
    QPointer<QObject> m_controller;
    bool m_fromIndexScreen = false;
    QString m_plainQuestion;
    QString m_plainFailure;
    QString m_pendingAddress, m_pendingPassword; // the join the question is about
};

} // namespace vantrel
