#include "core/share/index.h"

#include "core/global.h"
#include "core/peer/host.h"

#include <QDateTime>
#include <QTimer>

namespace vantrel {

IndexProvider::IndexProvider(QObject *parent)
    : QObject(parent)
    , m_currentShare(std::make_shared<QVariantMap>())
{
    const auto clearOnTimeout = [this](QTimer &timer, std::optional<QString> &field) {
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, this, [this, &field] {
            field.reset();
            notify();
        });
    };
    clearOnTimeout(m_successTimer, m_successMessage);
    clearOnTimeout(m_warningTimer, m_warningMessage);
    clearOnTimeout(m_errorTimer, m_errorMessage);
    setUpTransferBeats();
}

Record IndexProvider::findPeer(const QString &ipAddress) const
{
    for (const Record &peer : m_shareGroup) {
        if (peer->value(QStringLiteral("ipAddress")).toString() == ipAddress) return peer;
    }
    return nullptr;
}

int IndexProvider::addToShareGroup(const QString &name, const QString &ipAddress, bool allowDelete)
{
    if (!findPeer(ipAddress)) {
        auto peer = std::make_shared<QVariantMap>();
        peer->insert(QStringLiteral("name"), name);
        peer->insert(QStringLiteral("ipAddress"), ipAddress);
        peer->insert(QStringLiteral("allowDelete"), allowDelete);
        m_shareGroup.append(peer);
    }
    if (!m_shareGroup.isEmpty()) setCurrentShare(m_shareGroup.last());
    notify();
    return int(m_shareGroup.size());
}

bool IndexProvider::pinPeer(const QString &ipAddress, const std::optional<SecureOffer> &offer)
{
    const Record peer = findPeer(ipAddress);
    if (!peer) return false;
    vantrel::pinPeer(*peer, offer);
    notify();
    return true;
}

void IndexProvider::setCurrentShare(const Record &peer)
{
    m_currentShare = peer ? peer : std::make_shared<QVariantMap>();
    m_isConnected = true;
    notify();
}

void IndexProvider::setCurrentShareAt(int index)
{
    if (index >= 0 && index < m_shareGroup.size()) setCurrentShare(m_shareGroup[index]);
}

// Each message restarts its strip's timer, so the strip clears a full period after the newest
// message.
void IndexProvider::showSuccess(const QString &message)
{
    m_successMessage = message;
    m_successTimer.start(3000);
    notify();
}

void IndexProvider::showWarning(const QString &message, std::optional<int> seconds)
{
    m_warningMessage = message;
    // A warning without a time stays until hidden, whatever an earlier one asked for.
    if (seconds)
        m_warningTimer.start(*seconds * 1000);
    else
        m_warningTimer.stop();
    notify();
}

void IndexProvider::hideWarning()
{
    m_warningTimer.stop();
    m_warningMessage.reset();
    notify();
}

void IndexProvider::showError(const QString &message, int seconds)
{
    m_errorMessage = message;
    m_errorTimer.start(seconds * 1000);
    notify();
}

void IndexProvider::setIsWifi()
{
    m_isWifi = true;
    notify();
}

bool IndexProvider::addClipboardData(const QString &from, const QString &data)
{
    const Record peer = findPeer(from);
    if (!peer) return false;
    QVariantList entries = peer->value(QStringLiteral("clipboard")).toList();
    entries.append(
        QVariantMap {{QStringLiteral("data"), data}, {QStringLiteral("date"), QDateTime::currentDateTime()}});
    if (entries.size() > kMaxClipboardEntries) entries.erase(entries.begin(), entries.end() - kMaxClipboardEntries);
    peer->insert(QStringLiteral("clipboard"), entries);
    notify();
    return true;
}

QCoro::Task<bool> IndexProvider::removeFromShareGroup(QString ipAddress, bool notifyPeer)
{
    // Whichever side ends it, a peer that left needs a fresh code shown here to join again.
    forgetVerificationCode(ipAddress);
    if (notifyPeer) co_await Host::disconnectOne(ipAddress);
    m_shareGroup.removeIf(
        [&](const Record &peer) { return peer->value(QStringLiteral("ipAddress")).toString() == ipAddress; });
    if (m_currentShare->value(QStringLiteral("ipAddress")).toString() == ipAddress && !m_shareGroup.isEmpty())
        setCurrentShare(m_shareGroup.last());
    notify();
    co_return m_shareGroup.isEmpty();
}

void IndexProvider::updateReceiveData(const QVariantMap &record, int percent)
{
    m_receiveProgress = record;
    m_receiveProgress.insert(QStringLiteral("progress"), percent);
    const QString fileName = record.value(QStringLiteral("fileName")).toString();
    const QString path = record.value(QStringLiteral("path")).toString();
    const bool known = std::any_of(m_received.cbegin(), m_received.cend(), [&](const Record &r) {
        return r->value(QStringLiteral("fileName")).toString() == fileName
            && r->value(QStringLiteral("path")).toString() == path;
    });
    if (!known) m_received.append(std::make_shared<QVariantMap>(record));
    notify();
    if (percent == 100) {
        const Record announced = std::make_shared<QVariantMap>(record);
        QMetaObject::invokeMethod(
            this, [this, announced] { Q_EMIT receivedEvent(announced); }, Qt::QueuedConnection);
        notify();
    }
}

void IndexProvider::forgetVerificationCode(const QString &ipAddress)
{
    deviceData.pairing.forget(ipAddress);
}

void IndexProvider::endShare()
{
    for (const Record &peer : std::as_const(m_shareGroup))
        forgetVerificationCode(peer->value(QStringLiteral("ipAddress")).toString());
    m_shareGroup.clear();
    m_currentShare = std::make_shared<QVariantMap>();
    notify();
}

namespace {
QVariantList snapshot(const QList<Record> &records)
{
    QVariantList list;
    list.reserve(records.size());
    for (const Record &record : records)
        list.append(*record);
    return list;
}
} // namespace

QVariantList IndexProvider::receivedForDisplay() const
{
    return snapshot(m_received);
}

QVariantList IndexProvider::receivedDoneForDisplay() const
{
    return snapshot(m_receivedDone);
}

QVariantList IndexProvider::shareGroupForDisplay() const
{
    QVariantList list;
    for (const Record &peer : m_shareGroup)
        list.append(*peer);
    return list;
}

} // namespace vantrel
