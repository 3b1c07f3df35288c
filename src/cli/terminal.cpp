#include "cli/terminal.h"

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
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f))
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

void Output::print(const QString &event, const QJsonObject &fields, const QStringList &lines) const
{
    QByteArray line;
    if (m_json) {
        QJsonObject object = fields;
        object.insert(QStringLiteral("event"), event);
        line = QJsonDocument(object).toJson(QJsonDocument::Compact);
        // The JSON writer leaves DEL and the C1 controls as they are. They can only stand inside
        // strings, so \u escapes keep the line valid JSON and the terminal safe.
        QByteArray escaped;
        escaped.reserve(line.size());
        for (qsizetype i = 0; i < line.size(); ++i) {
            const uchar c = uchar(line[i]);
            if (c == 0x7f) {
                escaped += "\\u007f";
            } else if (c == 0xc2 && i + 1 < line.size() && uchar(line[i + 1]) >= 0x80 && uchar(line[i + 1]) <= 0x9f) {
                escaped += "\\u00" + QByteArray::number(uchar(line[++i]), 16);
            } else {
                escaped += char(c);
            }
        }
        line = escaped;
    } else {
        QStringList shown;
        shown.reserve(lines.size());
        for (const QString &text : lines)
            shown.append(visible(text));
        line = shown.join(QLatin1Char('\n')).toUtf8();
    }
    line += '\n';
    if (!m_status.isEmpty()) {
        line.prepend(kClearLine);
        writeStatus(line);
    }
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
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
