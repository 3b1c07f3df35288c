#include "cli/terminal.h"

#include "core/functions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vantrel::cli {

// A line longer than this is not a command anyone typed; it is dropped rather than held.
static constexpr qsizetype kMaxLineBytes = 1 << 20;

// A status line as wide as the terminal would wrap on some terminals when the cursor reaches
// the last column, and a wrapped line can no longer be redrawn in place.
static constexpr int kStatusMargin = 1;
// Width assumed when the terminal does not say.
static constexpr int kDefaultColumns = 80;
// Carriage return, then erase to the end of the line.
static constexpr char kClearLine[] = "\r\x1b[K";

Output::Output(bool json)
    : m_json(json)
    , m_terminal(!json && ::isatty(STDOUT_FILENO))
{
}

void Output::setStatus(const QString &text)
{
    if (!m_terminal || (text.isEmpty() && m_status.isEmpty())) return;
    m_status = visible(text);
    QByteArray bytes = kClearLine;
    writeStatus(bytes);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void Output::writeStatus(QByteArray &to) const
{
    if (m_status.isEmpty()) return;
    winsize size {};
    const int columns
        = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : kDefaultColumns;
    to += m_status.left(std::max(1, columns - kStatusMargin)).toUtf8();
}

QString Output::visible(const QString &text)
{
    return shownName(text);
}

namespace {

// Compact JSON as the JSON writer gives it, with DEL, the C1 controls and the hidden format
// characters (isHiddenFormatCharacter) written as \u escapes: the writer leaves them as they are,
// and on a terminal they could reorder or hide the line. They can only stand inside strings, so
// the line stays valid JSON and decodes to the same values.
QByteArray escapedJson(const QByteArray &json)
{
    QByteArray escaped;
    escaped.reserve(json.size());
    const qsizetype n = json.size();
    for (qsizetype i = 0; i < n; ++i) {
        const uchar c = uchar(json[i]);
        if (c == 0x7f) {
            escaped += "\\u007f";
        } else if (c == 0xc2 && i + 1 < n && uchar(json[i + 1]) >= 0x80 && uchar(json[i + 1]) <= 0x9f) {
            escaped += "\\u00" + QByteArray::number(uchar(json[++i]), 16);
        } else if (c >= 0xc2 && c <= 0xef && i + (c >= 0xe0 ? 2 : 1) < n) {
            // A two- or three-byte sequence (the writer's UTF-8 is valid): one BMP character.
            const qsizetype length = c >= 0xe0 ? 3 : 2;
            char16_t u = char16_t(c & (length == 3 ? 0x0f : 0x1f));
            for (qsizetype k = 1; k < length; ++k)
                u = char16_t((u << 6) | (uchar(json[i + k]) & 0x3f));
            if (isHiddenFormatCharacter(u)) {
                escaped += QByteArrayLiteral("\\u") + QByteArray::number(int(u), 16).rightJustified(4, '0');
            } else {
                escaped += json.mid(i, length);
            }
            i += length - 1;
        } else {
            escaped += char(c);
        }
    }
    return escaped;
}

} // namespace

void Output::write(QByteArray &line) const
{
    if (!m_status.isEmpty()) {
        line.prepend(kClearLine);
        writeStatus(line);
    }
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

void Output::print(const QString &event, const QJsonObject &fields, const QStringList &lines) const
{
    QByteArray line;
    if (m_json) {
        QJsonObject object = fields;
        object.insert(QStringLiteral("event"), event);
        line = escapedJson(QJsonDocument(object).toJson(QJsonDocument::Compact));
    } else {
        QStringList shown;
        shown.reserve(lines.size());
        for (const QString &text : lines)
            shown.append(visible(text));
        line = shown.join(QLatin1Char('\n')).toUtf8();
    }
    line += '\n';
    write(line);
}

void Output::printList(const QString &event, const QJsonObject &fields, const QString &listKey, qsizetype count,
    const std::function<QJsonObject(qsizetype)> &item, const QString &header,
    const std::function<QString(qsizetype)> &line) const
{
    // Written in pieces of about this much, each as soon as it is full.
    constexpr qsizetype kPiece = 64 * 1024;
    QByteArray piece;
    QByteArray tail;
    if (m_json) {
        QJsonObject object = fields;
        object.insert(QStringLiteral("event"), event);
        object.insert(listKey, QJsonArray());
        // The fields as print() writes them, with the list's items put between its brackets.
        const QByteArray whole = escapedJson(QJsonDocument(object).toJson(QJsonDocument::Compact));
        const QByteArray empty = '"' + escapedJson(listKey.toUtf8()) + "\":[]";
        const qsizetype at = whole.indexOf(empty) + empty.size() - 1;
        piece = whole.left(at);
        tail = whole.mid(at) + '\n';
    } else {
        piece = visible(header).toUtf8();
        tail = "\n";
    }
    if (!m_status.isEmpty()) piece.prepend(kClearLine);
    for (qsizetype i = 0; i < count; ++i) {
        if (m_json) {
            if (i > 0) piece += ',';
            piece += escapedJson(QJsonDocument(item(i)).toJson(QJsonDocument::Compact));
        } else {
            piece += '\n' + visible(line(i)).toUtf8();
        }
        if (piece.size() >= kPiece) {
            std::fwrite(piece.constData(), 1, size_t(piece.size()), stdout);
            piece.clear();
        }
    }
    piece += tail;
    writeStatus(piece);
    std::fwrite(piece.constData(), 1, size_t(piece.size()), stdout);
    std::fflush(stdout);
}

void Output::error(const QString &message, const QString &command) const
{
    QJsonObject fields {{QStringLiteral("message"), message}};
    if (!command.isEmpty()) fields.insert(QStringLiteral("command"), command);
    print(QStringLiteral("error"), fields, QStringLiteral("error: ") + message);
}

void installVisibleMessageHandler()
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &message) {
        const QByteArray line = Output::visible(qFormatLogMessage(type, context, message)).toUtf8() + '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
        if (type == QtFatalMsg) std::abort();
    });
}

LineReader::LineReader(const Output &output, QObject *parent)
    : QObject(parent)
    , m_out(output)
    , m_notifier(std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read))
{
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &LineReader::readAvailable);
}

void LineReader::readAvailable()
{
    char buffer[64 * 1024];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        m_notifier->setEnabled(false);
        if (m_discarding)
            dropLongLine();
        else if (m_pending.size() > kMaxLineBytes)
            dropLongLine();
        else if (!m_pending.isEmpty())
            Q_EMIT lineRead(QString::fromUtf8(m_pending));
        m_pending.clear();
        Q_EMIT endOfInput();
        return;
    }
    m_pending.append(buffer, n);
    qsizetype start = 0;
    for (qsizetype end; (end = m_pending.indexOf('\n', start)) >= 0; start = end + 1) {
        if (std::exchange(m_discarding, false) || end - start > kMaxLineBytes) {
            dropLongLine();
            continue;
        }
        QByteArray line = m_pending.mid(start, end - start);
        if (line.endsWith('\r')) line.chop(1);
        Q_EMIT lineRead(QString::fromUtf8(line));
    }
    m_pending.remove(0, start);
    // The rest of a line this long is dropped as it arrives, up to its newline.
    if (m_pending.size() > kMaxLineBytes) {
        m_pending.clear();
        m_discarding = true;
    } else if (m_discarding) {
        m_pending.clear();
    }
}

void LineReader::dropLongLine()
{
    m_out.error(QStringLiteral("input line longer than %1 MiB dropped").arg(kMaxLineBytes >> 20));
}

} // namespace vantrel::cli
