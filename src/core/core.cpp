#include "core/core.h"

#include "core/share/index.h"
#include "core/share/settings.h"
#include "core/functions.h"
#include "core/global.h"
#include "core/peer/server.h"
#include "core/transfer/download_space.h"
#include "core/transfer/media_relay.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcCore, "vantrel.core")

namespace vantrel {

Core::Core(box::Box *box, Platform *platform, QObject *parent)
    : QObject(parent)
    , m_box(box)
    , m_platform(platform)
    , m_index(std::make_unique<IndexProvider>())
    , m_settings(std::make_unique<SettingsProvider>(box, platform))
{
}

Core::~Core()
{
    if (deviceData.core == this) deviceData.core = nullptr;
}

void Core::install()
{
    deviceData.core = this;
    setLimits(m_limits);
    flushEarlyErrors();
}

void Core::setLimits(const Limits &limits)
{
    m_limits = limits;
    if (deviceData.core != this) return;
    if (deviceData.server) deviceData.server->applyLimits(limits.server);
    if (MediaRelay *relay = MediaRelay::running()) relay->applyLimits(limits.mediaRelay);
    forgetFreeBytes(); // the figure may come from another source now
}

void Core::notice(const QString &text, FrontEnd::Tone tone) const
{
    if (m_frontEnd)
        m_frontEnd->notice(text, tone);
    else
        qCInfo(lcCore).noquote() << "no front end:" << text;
}

void Core::pairingCodeShown(const FrontEnd::PairingCode &code) const
{
    if (m_frontEnd)
        m_frontEnd->pairingCodeShown(code);
    else
        qCInfo(lcCore).noquote() << "no front end: a pairing code for" << code.ipAddress;
}

void Core::peerJoined(const QString &ipAddress, bool byCode, bool first) const
{
    if (m_frontEnd) m_frontEnd->peerJoined(ipAddress, byCode, first);
}

void Core::peerLeft(const QString &ipAddress, bool last) const
{
    if (m_frontEnd) m_frontEnd->peerLeft(ipAddress, last);
}

void notice(const QString &text, FrontEnd::Tone tone)
{
    if (deviceData.core) deviceData.core->notice(text, tone);
}

} // namespace vantrel
