#pragma once

#include "cli/terminal.h"
#include "providers/index.h"
#include "utils/nearby/mdns_service.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QStringList>

#include <optional>

namespace vantrel {
class AppContext;
namespace nearby {
class Nearby;
} // namespace nearby
class IndexProvider;
class SettingsProvider;
} // namespace vantrel

namespace vantrel::cli {

// The terminal front end: brings the device onto the network as the landing screen does,
// then runs the typed commands one at a time, in the order typed (those that only show state,
// and quit, answer at once even while another waits for a peer), and prints every request
// the core makes of its UI (toasts, sheets, navigation) and every change a user would see
// (peers joining and leaving, messages, finished transfers, shared clipboard texts).
//
// The context is not owned and must outlive the shell.
class Shell : public QObject
{
    Q_OBJECT
public:
    Shell(AppContext *context, const Output &output, QObject *parent = nullptr);

    // Finds this device's address (or takes `fixedAddress`), starts the server and the
    // transfer runners, and prints the identity. Commands typed before are held until then.
    QCoro::Task<void> bringUp(std::optional<QString> fixedAddress);

    // The discovery of devices nearby, for `nearby` and `pair N`; not owned, may be null.
    void setNearby(nearby::Nearby *nearby);

    void submit(const QString &line);
    // No more input: the queued commands still run, then the peers are told and the loop ends.
    void endOfInput();
    // Ctrl-C or a termination request: the running command is abandoned, the peers are still
    // told. A second one ends the process at once.
    void interrupt();

private:
    using Args = QStringList;

    void pump();
    QCoro::Task<void> execute(QString line);
    QCoro::Task<void> shutDown();
    // Says goodbye and ends the loop, once.
    void leave();
    void printIdentity();
    void printHelp();

    QCoro::Task<void> pair(QString code);
    void showNearby();
    void reportNearby();
    QCoro::Task<void> verify(QString code);
    QCoro::Task<void> join(QString payload);
    void peers();
    void use(const Args &args);
    QCoro::Task<void> list(QString path);
    void get(const Args &paths);
    void put(const Args &args);
    QCoro::Task<void> makeFolder(Args args);
    QCoro::Task<void> remove(Args paths);
    QCoro::Task<void> clip(QString text);
    void clipboard();
    void transfers();
    QCoro::Task<void> disconnect(Args args);
    void settings();
    void set(const QString &rest);
    void logs();
    void unlockPairing();
    QCoro::Task<void> waitForTransfers(Args args);

    // The current share, or nothing (with an error printed) when this device has no peer.
    Record requireShare(const QString &command);
    // A peer by its 1-based position or its address.
    Record peerFrom(const QString &text) const;
    Record listedEntry(const QString &path) const;

    void watchContext();
    void onIndexChanged();
    void onSettingsChanged();

    AppContext *m_context;
    IndexProvider *m_index;
    SettingsProvider *m_settings;
    const Output &m_out;

    QStringList m_queue;
    bool m_ready = false;
    bool m_busy = false;
    bool m_inputEnded = false;
    bool m_quitting = false;
    bool m_interrupted = false;
    bool m_left = false;
    // Still without a network address: only commands that need none are taken.
    bool m_noNetwork = false;

    // The PC that answered the last `pair`, waiting for its verification code.
    std::optional<QVariantMap> m_pairedPeer;
    // The entries of the last listing, so that `get` queues the very record that was shown
    // (a second `get` of it is then recognised as a repeat, as on the screens).
    QString m_listingPeer;
    QList<Record> m_listing;
    nearby::Nearby *m_nearby = nullptr;
    // The nearby devices as last printed: `pair N` takes the Nth of these, so a device that
    // appears meanwhile does not shift the number the user read.
    QList<nearby::NearbyDevice> m_nearbyShown;
    bool m_nearbyReportQueued = false;

    // What was last reported, to print only what changed.
    QStringList m_knownPeers;
    QHash<QString, int> m_clipboardSeen;
    QString m_lastSuccess, m_lastWarning, m_lastError;
    qsizetype m_downloadsReported = 0;
    qsizetype m_uploadsReported = 0;
    int m_uploadIndexSeen = 0;
    qsizetype m_receivedReported = 0;
    qsizetype m_errorsReported = 0;
};

} // namespace vantrel::cli
