#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <memory>

namespace vantrel::cli {

// Everything the terminal peer writes goes through here, so that with --json every line of
// standard output is one JSON object {"event": ..., ...} and a script never has to parse
// prose. Lines are flushed at once: the reader is often a pipe.
class Output
{
public:
    explicit Output(bool json)
        : m_json(json)
    {
    }
    bool isJson() const { return m_json; }

    // One event. In plain mode `plain` is printed (it may hold several lines); in JSON mode
    // the fields are, with "event" added.
    void print(const QString &event, const QJsonObject &fields, const QString &plain) const;
    // A failed command or a refused input: {"event":"error","message":...} / "error: ...".
    void error(const QString &message, const QString &command = QString()) const;

private:
    bool m_json;
};

// Reads standard input as lines without ever blocking the event loop: a notifier wakes it
// when bytes are there, and it reads only what is ready.
class LineReader : public QObject
{
    Q_OBJECT
public:
    explicit LineReader(QObject *parent = nullptr);

Q_SIGNALS:
    void lineRead(const QString &line);
    void endOfInput();

private:
    void readAvailable();

    std::unique_ptr<QSocketNotifier> m_notifier;
    QByteArray m_pending;
};

} // namespace vantrel::cli
