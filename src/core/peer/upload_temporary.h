#pragma once

// The hidden file an upload is written into until it is whole, and the record that lets the next
// start find the ones a crash left behind.
//
// A temporary is ".<target's name>.vantrel-part-XXXXXX" (six letters or digits) in the target's
// folder, made there with O_EXCL through a descriptor of that folder, so it never lands anywhere
// else. Peers never see one: listings leave them out and reads refuse them by that pattern.
//
// The record holds the real paths of the folders that have temporaries in them now, one a line, in
// the app's own folder (deviceData.privateFolder; no record without one). A folder goes into it
// before its first temporary is made, and out a little after its last one went; so the record
// stays as short as the uploads under way, and start-up looks only in those folders, never through
// the whole shared tree. Event-loop thread only.

#include "core/peer/confined_path.h"

#include <QFile>
#include <QString>

#include <memory>

namespace vantrel {

// Whether a file name has the shape of an upload's temporary.
bool isUploadTemporaryName(QStringView name);

class UploadTemporary
{
public:
    // Makes the temporary for a file named `name` in `folder` (a descriptor of a confined folder
    // whose real path is `folderPath`), private to its owner until placed. Nothing, with `error`
    // set to an errno value, when it cannot be made.
    static std::unique_ptr<UploadTemporary> create(
        std::shared_ptr<const UniqueFd> folder, const QString &folderPath, const QString &name, int *error);
    // Removes the file, unless it took its target's name.
    ~UploadTemporary();
    UploadTemporary(const UploadTemporary &) = delete;
    UploadTemporary &operator=(const UploadTemporary &) = delete;

    // Open for reading and writing, buffered; owns the descriptor.
    QFile &file() { return m_file; }
    QString name() const { return m_name; }
    // Gives the file the name `target` in its folder, readable by all as a received file is, and
    // never replaces what has that name: 0, EEXIST when something took the name meanwhile, or
    // another errno value.
    int placeAs(const QString &target);

private:
    UploadTemporary() = default;

    std::shared_ptr<const UniqueFd> m_folder;
    QString m_folderPath;
    QString m_name;
    QFile m_file;
    bool m_placed = false;
};

// Removes, in the folders the record names, every upload temporary that no upload of this
// process owns (a crash left it behind), then drops those folders from the record. Returns how
// many files went. A folder is opened along its recorded real path without following any link,
// so one put in its place leads nowhere.
int removeUploadLeftovers();

} // namespace vantrel
