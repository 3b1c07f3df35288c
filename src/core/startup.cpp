#include "core/startup.h"

#include "http/server.h"
#include "platform/platform.h"
#include "core/share/settings.h"
#include "core/functions.h"
#include "core/global.h"
#include "core/peer/upload_temporary.h"
#include "core/transfer/resume.h"

#include <QTimer>

namespace vantrel {

QString alreadyRunningMessage()
{
    return QStringLiteral("Vantrel is already running on this device; close it before starting another one.");
}

StartedCore startCore(Platform &platform, StartFailure *failure, QString *error)
{
    StartedCore core;
    http::raiseOpenFileLimit();
    QString reason;
    box::OpenFailure openFailure = box::OpenFailure::None;
    core.box = box::Box::open(
        platform.documentsFolder(), QString::fromLatin1(SettingsProvider::kBoxName), &reason, &openFailure);
    if (!core.box) {
        if (failure)
            *failure
                = openFailure == box::OpenFailure::Locked ? StartFailure::AlreadyRunning : StartFailure::BoxUnusable;
        if (error) *error = reason;
        return {};
    }
    // Beside the box, which this process now holds locked: no second instance writes the pair.
    deviceData.privateFolder = platform.documentsFolder();
    core.identity = std::make_unique<DeviceIdentity>(DeviceIdentity::loadOrCreate(platform.documentsFolder()));
    deviceData.identity = core.identity.get();
    requestPermssions(platform);
    initPlatform(platform, *core.box);
    // Halves of downloads that can no longer be resumed: their file arrived after all, or a
    // week has passed; and the temporaries of uploads a crash cut, in the folders the record of
    // uploads under way names (an upload begun meanwhile keeps its own). Only while holding the
    // settings lock, so no running instance loses its own; and once the event loop runs, so a
    // data folder of many files does not hold up the first window.
    QTimer::singleShot(0, [folder = deviceData.dataFolder] {
        removeStalePartFiles(folder);
        removeUploadLeftovers();
    });
    core.core = std::make_unique<Core>(core.box.get(), &platform);
    core.core->install();
    core.core->settingsProvider()->init();
    core.nearby = std::make_unique<nearby::Nearby>(core.core.get());
    if (failure) *failure = StartFailure::None;
    return core;
}

} // namespace vantrel
