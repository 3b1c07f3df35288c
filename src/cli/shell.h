#pragma once

#include "cli/command_line.h"
#include "cli/terminal.h"
#include "core/share/index.h"
#include "core/peer/listing.h"
#include "core/nearby/mdns_service.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <optional>

namespace vantrel {
class AppContext;
struct HandshakeResult;
namespace nearby {
class Nearby;
} // namespace nearby
class IndexProvider;
class SettingsProvider;
} // namespace vantrel

namespace vantrel::cli {

// How the terminal peer ends, for scripts to test.
enum ExitStatus : int {
    kExitDone = 0,
    // A command failed (a peer refused, a transfer `wait`ed for failed...) in a run whose
    // commands came from a script or a pipe rather than a person at a terminal.
    kExitFailed = 1,
    // An unknown command or option, or a command given the wrong arguments.
    kExitUsage = 2,
    kExitAlreadyRunning = 3,
    kExitInterrupted = 130,
};

// The terminal front end: brings the device onto the network as the landing screen does,
// then runs the typed commands one at a time, in the order typed (those that only show state,
// and quit, answer at once even while another waits for a peer), and prints what a user
// follows: peers joining and leaving, messages and error toasts, finished transfers, shared
// clipboard texts. The core's requests of its screens (navigation, sheets, passing toasts)
// print only when verbose.
//
// The commands are one table (`commands()`); their handlers live by topic in shell_pairing,
// shell_files, shell_transfers and shell_settings.
//
// The context is not owned and must outlive the shell.
class Shell : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        // Also print the core's screen requests and the toasts that only say what is going on.
        bool verbose = false;
        // Commands come from a script, a pipe or the command line: a failed one sets the exit
        // status. At a terminal a person reads the error and types on.
        bool batch = false;
    };

    Shell(AppContext *context, Output &output, Options options, QObject *parent = nullptr);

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

    // The help text, one line a command, grouped by topic; also printed by `--help`.
    static QStringList helpLines();

private:
    using Handler = QCoro::Task<void> (Shell::*)(CommandLine);
    struct Command
    {
        QString name;
        QString arguments; // as shown in the help and in a usage error
        QString help;
        QString topic;
        Handler handler;
        // Only shows this device's state, or leaves: answers while another command waits.
        bool answersAtOnce = false;
        // Works on this device alone, before it has a network address.
        bool needsNoNetwork = false;
        // Changes the transfer queues: answers at once only to a person at a terminal (who may
        // cancel while `wait` runs); from a script it keeps its place after the commands
        // before it.
        bool changesQueues = false;
    };
    static const QList<Command> &commands();
    static const Command *findCommand(const QString &name);

    void pump();
    QCoro::Task<void> execute(QString line);
    QCoro::Task<void> shutDown();
    // Says goodbye and ends the loop, once, with the exit status the run earned.
    void leave();
    void printIdentity();

    // A failed command: the error line, and in a batch run exit status 1 (or 2 for misuse).
    void fail(const QString &message, const QString &command);
    void usage(const QString &command, const QString &detail = QString());

    // --- Core (shell.cpp) ---
    QCoro::Task<void> help(CommandLine call);
    QCoro::Task<void> quit(CommandLine call);

    // --- Pairing and peers (shell_pairing.cpp) ---
    QCoro::Task<void> pair(CommandLine call);
    QCoro::Task<void> verify(CommandLine call);
    QCoro::Task<void> join(CommandLine call);
    QCoro::Task<void> decline(CommandLine call);
    void failInClear(const HandshakeResult &result, const QString &command, const QString &argument);
    void printConnected(const QString &address);
    QCoro::Task<void> showNearby(CommandLine call);
    QCoro::Task<void> peers(CommandLine call);
    QCoro::Task<void> use(CommandLine call);
    QCoro::Task<void> disconnect(CommandLine call);
    void reportNearby();
    void reportPeers();
    // The current share, or nothing (with an error printed) when this device has no peer.
    Record requireShare(const QString &command);
    // A peer by its 1-based position or its address.
    Record peerFrom(const QString &text) const;

    // --- Files and clipboard texts of the current share (shell_files.cpp) ---
    QCoro::Task<void> list(CommandLine call);
    QCoro::Task<void> makeFolder(CommandLine call);
    QCoro::Task<void> remove(CommandLine call);
    QCoro::Task<void> clip(CommandLine call);
    QCoro::Task<void> clipboard(CommandLine call);
    // The entry of the last listing at `path`, as the record a download of it queues.
    Record listedEntry(const QString &path);
    // The folder walks of `get -r`: each one's start, then its counts while it runs (on a
    // terminal in the live status line, elsewhere a line a second at most) and its end.
    void reportWalks();
    // The running walk that `cancel N` names, or nothing.
    Record runningWalk(const CommandLine &call) const;
    // `cancel N` when N is a walk's number: stops it (or says it has ended); false when N names
    // no walk.
    bool cancelWalk(const CommandLine &call);
    // The walks for `transfers`, with their lines appended to `text`.
    QJsonArray walksListed(QStringList &text) const;
    // "walk 7 share/photos: 120 folders, 3400 files" for each running walk, for the status line.
    QStringList walkStatus() const;

    // --- Transfers (shell_transfers.cpp) ---
    QCoro::Task<void> get(CommandLine call);
    QCoro::Task<void> put(CommandLine call);
    QCoro::Task<void> transfers(CommandLine call);
    QCoro::Task<void> waitForTransfers(CommandLine call);
    QCoro::Task<void> cancel(CommandLine call);
    QCoro::Task<void> retry(CommandLine call);
    void reportTransfers();
    // Redraws the live progress line (on a terminal only) from the running transfers.
    void drawProgress();
    bool transfersPending() const;
    // Failed transfers not yet counted by a `wait`.
    int newFailures();

    // --- Settings and the error log (shell_settings.cpp) ---
    QCoro::Task<void> settings(CommandLine call);
    QCoro::Task<void> set(CommandLine call);
    QCoro::Task<void> logs(CommandLine call);
    QCoro::Task<void> unlockPairing(CommandLine call);
    void printSettings();
    void onSettingsChanged();

    void watchContext();
    void onIndexChanged();

    AppContext *m_context;
    IndexProvider *m_index;
    SettingsProvider *m_settings;
    Output &m_out;
    const Options m_options;

    QStringList m_queue;
    bool m_ready = false;
    bool m_busy = false;
    bool m_inputEnded = false;
    bool m_quitting = false;
    bool m_interrupted = false;
    bool m_left = false;
    // Still without a network address: only commands that need none are taken.
    bool m_noNetwork = false;
    int m_exitStatus = kExitDone;

    // The PC that answered the last `pair`, waiting for its verification code.
    std::optional<QVariantMap> m_pairedPeer;
    // The entries of the last listing, so that `get` queues the very record that was shown
    // (a second `get` of it is then recognised as a repeat, as on the screens): the records of
    // those a command used, by path.
    QString m_listingPeer;
    QList<ListingEntry> m_listing;
    QHash<QString, Record> m_listedRecords;
    nearby::Nearby *m_nearby = nullptr;
    // The nearby devices as last printed: `pair N` takes the Nth of these, so a device that
    // appears meanwhile does not shift the number the user read.
    QList<nearby::NearbyDevice> m_nearbyShown;
    bool m_nearbyReportQueued = false;

    // What was last reported, to print only what changed.
    QStringList m_knownPeers;
    // Peers whose "joined" line waits for their pin, and whether that wait is over (a turn of
    // the loop passed without one).
    QHash<QString, bool> m_joinWaits;
    QHash<QString, int> m_clipboardSeen;
    QString m_lastSuccess, m_lastWarning, m_lastError;
    // Ended transfers already reported, by record: a retried one leaves the set and is reported
    // again when it ends anew.
    QSet<const TransferRecord *> m_endReported;
    // Where reportTransfers left each queue, so that it looks only at what changed since.
    struct QueueMark
    {
        bool valid = false;
        qsizetype listed = 0; // records listed plus those dropped from the list
        int ended = 0;
    };
    QueueMark m_downloadMark, m_uploadMark;
    // What was last printed of each walk, by its number.
    struct WalkMark
    {
        qint64 folders = 0;
        qint64 files = 0;
        bool ended = false;
        QElapsedTimer printed;
    };
    QHash<int, WalkMark> m_walksReported;
    QSet<const TransferRecord *> m_failureCounted;
    qsizetype m_receivedReported = 0;
    qsizetype m_errorsReported = 0;
    // Redraws the live progress line while transfers run on a terminal.
    QTimer m_progressTimer;
};

} // namespace vantrel::cli
