#pragma once

#include "core/front_end.h"
#include "core/limits.h"

#include <QObject>

#include <memory>

namespace vantrel {

class IndexProvider;
class Platform;
class SettingsProvider;
namespace box {
class Box;
}

// The core of one running device: the share state (IndexProvider, SettingsProvider) the server,
// the client and the transfers read and change, and the front end they report to. One per
// process in the product, reached through `deviceData.core` once installed; tests make their own.
// What it owns as QObject children (the server, once bound) goes with it.
//
// The box and the platform are not owned and must outlive it; so must the front end (none:
// what it would be told is logged and dropped).
class Core : public QObject
{
    Q_OBJECT

public:
    Core(box::Box *box, Platform *platform, QObject *parent = nullptr);
    ~Core() override;

    IndexProvider *indexProvider() const { return m_index.get(); }
    SettingsProvider *settingsProvider() const { return m_settings.get(); }
    Platform *platform() const { return m_platform; }
    box::Box *box() const { return m_box; }

    FrontEnd *frontEnd() const { return m_frontEnd; }
    void setFrontEnd(FrontEnd *frontEnd) { m_frontEnd = frontEnd; }

    // The time limits, pauses and caps every part of the core reads (see limits.h). Setting
    // them applies them to what runs already (the server's time-outs, the media relay's); a
    // request, a transfer or a walk takes them when it starts.
    const Limits &limits() const { return m_limits; }
    void setLimits(const Limits &limits);

    // Makes this the core that the server, the client and the transfers reach through
    // `deviceData.core`, and hands it the error records made before it existed.
    void install();

    // Tells the front end, or logs what it would have been told.
    void notice(const QString &text, FrontEnd::Tone tone) const;
    void pairingCodeShown(const FrontEnd::PairingCode &code) const;
    void peerJoined(const QString &ipAddress, bool byCode, bool first) const;
    void peerLeft(const QString &ipAddress, bool last) const;

private:
    box::Box *m_box;
    Platform *m_platform;
    std::unique_ptr<IndexProvider> m_index;
    std::unique_ptr<SettingsProvider> m_settings;
    FrontEnd *m_frontEnd = nullptr;
    Limits m_limits;
};

// Tells the installed core's front end (nothing without a core): the usual way for code of the
// core to speak to the user.
void notice(const QString &text, FrontEnd::Tone tone = FrontEnd::Tone::Error);

} // namespace vantrel
