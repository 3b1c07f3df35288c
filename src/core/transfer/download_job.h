#pragma once

// One GET of a download (download.h), internal to download(): the connection comes from
// http::Dialer (pinned peers over TLS, the certificate checked before the request is written) or
// from the kept connections, and the reply is read by http::ReplyReader, which holds the peer to
// the framing it announced (Content-Length or valid chunks). The body goes into the part file in
// large writes, or stays in memory while it fits one.

#include "http/client.h"
#include "http/reply_reader.h"
#include "core/transfer/download.h"
#include "core/peer/peer_security.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;

namespace vantrel {

// Lives on the event loop. done() comes once, from the event loop or from inside cancel(); the
// owner deletes the job later, never inside done(), since the job may end inside one of its
// socket's signals. The part file is the owner's and must outlive the job's run.
class DownloadJob : public QObject
{
    Q_OBJECT
public:
    // `part` receives the body; `existing` are the sizes of files that would make this download
    // a repeat (checked against the reply's length as soon as the head arrives).
    // With `offset` > 0 the part file already holds that many bytes of the version dated
    // `lastModified`, and only the rest is asked for.
    // With a `pin` the request goes over TLS to the pin's port, and only once the peer has
    // presented the pinned certificate.
    DownloadJob(QUrl url, std::optional<SecureOffer> pin, QFile *part, QList<qint64> existing,
        std::function<void(int)> onProgress, std::function<void(qint64, qint64)> onBytes, qint64 offset = 0,
        QByteArray lastModified = {});
    ~DownloadJob() override;

    // Makes the part file resumable after a restart: its description (PartInfo) names the
    // target `name` and the version its bytes are of. `size` is what the bytes kept belong to,
    // which a 206 must name again (0 when nothing is kept). Before start().
    void setResumable(QString name, qint64 size);

    void start();
    bool isDone() const { return m_done; }
    // The reply's Last-Modified date, which a later attempt names in If-Range; empty when the
    // reply had none (and so cannot be resumed safely).
    const QByteArray &lastModified() const { return m_lastModified; }
    // Whether this reply's body went into the part file: a whole file (200) or the fitting rest
    // (206). Until then, and after a refusal, the part file holds what it held before.
    bool bodyTaken() const { return m_resumed || m_whole; }
    // Bytes the part file holds whole from its start now.
    qint64 written() const { return bodyTaken() ? m_written : m_offset; }
    // The size the reply declared for the whole file; -1 when it declared none.
    qint64 declaredSize() const { return m_length; }
    // Body bytes this job put in the part file.
    qint64 fetched() const { return m_fetched; }
    // The peer answered the range with a part that does not continue the part file.
    bool rangeMisfit() const { return m_misfit; }
    // The peer answered with a status other than a file's (403 after it forgot this device).
    bool refused() const { return m_refused; }
    // Whether the last attempt appended to what was kept.
    bool resumed() const { return m_resumed; }
    const DownloadOutcome &outcome() const { return m_outcome; }
    void cancel();
    // A Saved body that never needed the part file (it never outgrew one write chunk), for the
    // caller to write to the target; empty otherwise (an empty file has no part file either).
    QByteArray takeBody() { return std::exchange(m_inMemory, QByteArray()); }
    // For a Present outcome: the size that matched one of the existing files.
    qint64 matchedSize() const { return m_length >= 0 ? m_length : m_written; }

Q_SIGNALS:
    void done();

private:
    void connectFresh();
    void attach();
    void sendRequest();
    bool retryFresh();
    void newReader();

    void readAvailable(bool atEnd = false);
    bool readDirect(quint64 rest);
    bool feed(const QByteArray &piece);
    void endOfInput();
    bool readerFailed();
    bool deliver(const char *data, std::size_t size);
    bool onHead();
    void describe();

    bool fits(qint64 bytes);
    bool write(const char *data, qint64 size);
    bool taken(qint64 size);
    void report();
    bool writeOut(QString *error);
    bool flushOut();

    void complete();
    bool failOnNetwork(const QString &error);
    bool fail(const QString &error);
    void finish(DownloadOutcome outcome);

    QByteArray rangeFields() const;

    QUrl m_url;
    std::optional<SecureOffer> m_pin;
    http::Destination m_to;
    QString m_key; // of a kept connection (keptConnectionKey)
    QFile *m_part;
    qint64 m_offset = 0;
    QByteArray m_ifRange;
    QByteArray m_lastModified;
    bool m_misfit = false;
    bool m_retryable = false;
    bool m_resumed = false;
    bool m_whole = false;
    bool m_refused = false;
    QList<qint64> m_existing;
    std::function<void(int)> m_onProgress;
    std::function<void(qint64, qint64)> m_onBytes;
    DownloadLimits m_limits;
    std::unique_ptr<http::ReplyReader> m_reader;
    QPointer<http::Dialer> m_dialer; // while a fresh connection is being opened
    QTcpSocket *m_socket = nullptr;
    QString m_folder; // where the part file is, for the free-space figure
    bool m_reused = false; // on a connection kept from an earlier reply, not yet answered
    bool m_keepable = false; // the whole reply was read and the peer keeps the connection open
    bool m_beyond = false; // the peer sent bytes past the end of its reply
    QByteArray m_out; // body bytes not yet written to the part file
    QByteArray m_inMemory; // a whole body that never reached the part file
    qint64 m_onDisk = 0; // bytes this job wrote to the part file
    QTimer m_head, m_idle, m_floor;
    QElapsedTimer m_lastByte;
    qint64 m_idleLimitMs = 0;
    QByteArray m_held;
    bool m_holding = false;
    bool m_headSeen = false;
    bool m_done = false;
    qint64 m_length = -1;
    qint64 m_budget = 0;
    bool m_budgetFresh = false; // m_budget is on the system's figure, asked during this job
    qint64 m_received = 0; // bytes off the socket, head included
    qint64 m_receivedAtWindow = 0;
    qint64 m_body = 0; // body bytes of the file so far (with the kept ones of a resume)
    qint64 m_written = 0;
    int m_lastPercent = -1;
    DownloadOutcome m_outcome;
    qint64 m_fetched = 0;
    QString m_describeAs; // the target's name in the part file's description; "" for none
    qint64 m_knownSize = 0; // the size the bytes kept belong to (setResumable)
};

} // namespace vantrel
