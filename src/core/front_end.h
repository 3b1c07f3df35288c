#pragma once

#include <QString>

namespace vantrel {

// What the core tells whoever shows it to the user: the app turns it into screens, sheets and
// toasts, the terminal peer into lines. The core never names a screen; it says what happened.
// Called on the event loop; an implementation must not call back into the request that told it.
class FrontEnd
{
public:
    virtual ~FrontEnd() = default;

    enum class Tone {
        Error, // something failed: the user must know why
        Success, // something the user asked for is done
        Plain, // neither good nor bad news
    };

    // Something worth a word now, in the user's terms.
    virtual void notice(const QString &text, Tone tone) = 0;

    // A device asked to pair by code: the user reads `code` to its owner, who types it there.
    // `text` says who asks. A later request's code replaces this one.
    struct PairingCode
    {
        QString name;
        QString code;
        QString ipAddress;
        QString text;
    };
    virtual void pairingCodeShown(const PairingCode &code) = 0;
    // The device at `ipAddress` joined the share group: by the code shown (`byCode`), or by the
    // password of this device's QR code. `first`: the group was empty before.
    virtual void peerJoined(const QString &ipAddress, bool byCode, bool first) = 0;
    // The device at `ipAddress` left the share group on its own (it said so). `last`: the group
    // is empty now.
    virtual void peerLeft(const QString &ipAddress, bool last) = 0;
};

} // namespace vantrel
