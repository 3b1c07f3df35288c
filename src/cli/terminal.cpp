#include "cli/terminal.h"

#include <QJsonDocument>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace vantrel::cli {

// A line longer than this is not a command anyone typed; it is dropped rather than held.
static constexpr qsizetype kMaxLineBytes = 1 << 20;

void Output::print(const QString &event, const QJsonObject &fields, const QString &plain) const
{
    QByteArray line;
    if (m_json) {
        QJsonObject object = fields;
        object.insert(QStringLiteral("event"), event);
        line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    } else {
        line = plain.toUtf8();
    }
    line += '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

void Output::error(const QString &message, const QString &command) const
{
    QJsonObject fields {{QStringLiteral("message"), message}};
    if (!command.isEmpty()) fields.insert(QStringLiteral("command"), command);
    print(QStringLiteral("error"), fields, QStringLiteral("error: ") + message);
}

LineReader::LineReader(QObject *parent)
    : QObject(parent)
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
        if (!m_pending.isEmpty()) Q_EMIT lineRead(QString::fromUtf8(std::exchange(m_pending, {})));
        Q_EMIT endOfInput();
        return;
    }
    m_pending.append(buffer, n);
    qsizetype start = 0;
    for (qsizetype end; (end = m_pending.indexOf('\n', start)) >= 0; start = end + 1) {
        QByteArray line = m_pending.mid(start, end - start);
        if (line.endsWith('\r')) line.chop(1);
        Q_EMIT lineRead(QString::fromUtf8(line));
    }
    m_pending.remove(0, start);
    if (m_pending.size() > kMaxLineBytes) m_pending.clear();
}

} // namespace vantrel::cli
