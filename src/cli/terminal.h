#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace vantrel::cli {

// Everything the terminal peer writes goes through here, so that with --json every line of
// standard output is one JSON object {"event": ..., ...} and a script never has to parse
// prose. Lines are flushed at once: the reader is often a pipe.
//
// Much of what is printed came from peers (names, paths, clipboard texts, their error texts),
// and a peer can put escape sequences in them that clear the terminal, set its title or fake a
// line. So the plain text is printed with every control character made visible (`visible`),
// a line break included: a plain text is a list of lines, and only the breaks between them
// are real. JSON mode escapes controls by itself.
class Output
{
public:
    explicit Output(bool json);
    bool isJson() const { return m_json; }
    // Plain text to a terminal: the one place where a live progress line is drawn.
    bool isTerminal() const { return m_terminal; }

    // One event. In plain mode the lines are printed; in JSON mode the fields are, with
    // "event" added.
    void print(const QString &event, const QJsonObject &fields, const QStringList &lines) const;
    void print(const QString &event, const QJsonObject &fields, const QString &line) const
    {
        print(event, fields, QStringList {line});
    }
    // One event with a long list in it (a listing's entries), written piece by piece rather than
    // built whole: the fields, with `listKey` holding the `count` items that item(i) gives; in
    // plain text the `header` line, then line(i) for each item. What it writes is what print()
    // would for the same fields and lines.
    void printList(const QString &event, const QJsonObject &fields, const QString &listKey, qsizetype count,
        const std::function<QJsonObject(qsizetype)> &item, const QString &header,
        const std::function<QString(qsizetype)> &line) const;
    // A failed command or a refused input: {"event":"error","message":...} / "error: ...".
    void error(const QString &message, const QString &command = QString()) const;

    // The text with C0 and C1 control characters and DEL written as \xNN (ESC as \x1b), and the
    // invisible format characters that could reorder or hide the line as \uNNNN (shownName);
    // printable text, any script, is kept as it is. In JSON those format characters are \u
    // escapes too, so a line decodes to the peer's text as it was sent.
    static QString visible(const QString &text);

    // The live status line under the output, redrawn in place with a carriage return as curl
    // and scp do; an empty text clears it. Every printed line first clears it and then draws
    // it again below itself. Only on a terminal (isTerminal); elsewhere nothing is written.
    void setStatus(const QString &text);

private:
    void writeStatus(QByteArray &to) const;
    // Writes one whole line (ending in its newline) under the status line.
    void write(QByteArray &line) const;

    bool m_json;
    bool m_terminal;
    QString m_status;
};

// Qt's own messages (warnings of the core, which may quote a peer) go to standard error with
// their control characters made visible too.
void installVisibleMessageHandler();

// Reads standard input as lines without ever blocking the event loop: a notifier wakes it
// when bytes are there, and it reads only what is ready.
//
// A line longer than kMaxLineBytes is dropped whole, up to its newline, with one error printed
// on `output`: a part of it must never run as a command of its own.
class LineReader : public QObject
{
    Q_OBJECT
public:
    explicit LineReader(const Output &output, QObject *parent = nullptr);

Q_SIGNALS:
    void lineRead(const QString &line);
    void endOfInput();

private:
    void readAvailable();

    void dropLongLine();

    const Output &m_out;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QByteArray m_pending;
    bool m_discarding = false; // inside a line that is too long, until its newline
};

} // namespace vantrel::cli
