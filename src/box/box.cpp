#include "box/box.h"

#include "box/frame.h"
#include "box/lock_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>

#include <algorithm>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcBox, "vantrel.box")

namespace vantrel::box {

namespace {

const QString kBoxSuffix = QStringLiteral(".vbox");
const QString kCompactionSuffix = QStringLiteral(".vboxc");
const QString kLockSuffix = QStringLiteral(".lock");

// Compact once more than this many superseded frames have piled up and they make up more than
// kCompactionStaleRatio of the live keys: the file then stays near this many frames plus one
// per key, and a box of six settings rewrites itself about once every 61 puts.
constexpr int kCompactionStaleFrames = 60;
constexpr double kCompactionStaleRatio = 0.15;
// Frames are copied in pieces of this size, so that compacting a long error log does not hold
// a second copy of the whole file in memory.
constexpr qsizetype kCompactionBufferSize = 64000;

QString joinPath(const QString &folder, const QString &name, const QString &suffix)
{
    QString dir = folder;
    while (dir.size() > 1 && (dir.endsWith(u'/') || dir.endsWith(u'\\')))
        dir.chop(1);
    return dir + u'/' + name.toLower() + suffix;
}

std::filesystem::path fsPath(const QString &path)
{
    return std::filesystem::path(path.toStdU16String());
}

// QFile::rename refuses to replace an existing file; compaction must replace the box file in
// one step, so that a crash leaves either the old or the new file under its name.
bool replaceFile(const QString &from, const QString &to, QString *error)
{
    std::error_code code;
    std::filesystem::rename(fsPath(from), fsPath(to), code);
    if (code) {
        *error = QString::fromStdString(code.message());
        return false;
    }
    return true;
}

// Makes the copy durable before it replaces the box file; otherwise a power cut right after
// the rename can leave an empty box on file systems that delay allocation.
void syncToDisk(QFile &file)
{
#ifdef Q_OS_UNIX
    ::fsync(file.handle());
#else
    Q_UNUSED(file);
#endif
}

} // namespace

struct Box::Impl
{
    struct Entry
    {
        QVariant value;
        qint64 offset = 0;
        qint64 length = 0;
    };

    QString boxPath;
    QString compactionPath;
    QString lockPath;
    LockFile lock;
    QFile file; // read and appended; unbuffered, so one write() is one system call
    qint64 appendPos = 0;
    QHash<QString, Entry> strings;
    // Integer keys are never written by this build but are kept, and survive compaction.
    QHash<quint32, Entry> numbers;
    int stale = 0;

    bool openFile(QString *error)
    {
        file.setFileName(boxPath);
        if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
            *error = QStringLiteral("cannot open %1: %2").arg(boxPath, file.errorString());
            return false;
        }
        return true;
    }

    void apply(const DecodedFrame &frame, qint64 offset)
    {
        if (frame.key.type == KeyType::String)
            applyTo(strings, frame.key.name, frame, offset);
        else
            applyTo(numbers, frame.key.number, frame, offset);
    }

    template <typename Key>
    void applyTo(QHash<Key, Entry> &map, const Key &key, const DecodedFrame &frame, qint64 offset)
    {
        const auto it = map.find(key);
        if (frame.deletion) {
            if (it != map.end()) {
                map.erase(it);
                ++stale;
            }
            return;
        }
        if (it != map.end()) ++stale;
        map.insert(key, Entry {frame.value, offset, frame.length});
    }

    // Parses the whole file; cuts a torn or damaged tail. false only for an intact frame that
    // is not ours to repair.
    bool load(QString *error, OpenFailure *failure)
    {
        const QByteArray bytes = file.readAll();
        if (bytes.size() != file.size()) {
            *failure = OpenFailure::Io;
            *error = QStringLiteral("cannot read %1: %2").arg(boxPath, file.errorString());
            return false;
        }
        qsizetype pos = 0;
        while (pos < bytes.size()) {
            DecodedFrame frame;
            QString why;
            const FrameStatus status = decodeFrame(bytes.constData() + pos, bytes.size() - pos, &frame, &why);
            if (status == FrameStatus::Malformed) {
                *failure = OpenFailure::Corrupt;
                *error = QStringLiteral("%1 is damaged at offset %2: %3").arg(boxPath).arg(pos).arg(why);
                return false;
            }
            if (status == FrameStatus::Invalid) {
                // Typically a crash in the middle of an append. Everything from here on goes,
                // even intact frames behind it: their order relative to the lost one is unknown.
                qCDebug(lcBox) << "repairing corrupted box" << boxPath << "at offset" << pos << "of" << bytes.size();
                if (!file.resize(pos)) {
                    *failure = OpenFailure::Io;
                    *error = QStringLiteral("cannot cut %1: %2").arg(boxPath, file.errorString());
                    return false;
                }
                break;
            }
            apply(frame, pos);
            pos += frame.length;
        }
        appendPos = pos;
        return true;
    }

    bool append(const QByteArray &frame, QString *error)
    {
        file.unsetError();
        const bool written = file.isOpen() && file.seek(appendPos) && file.write(frame) == frame.size() && file.flush();
        if (written) return true;
        *error = file.isOpen() ? QStringLiteral("cannot write %1: %2").arg(boxPath, file.errorString())
                               : QStringLiteral("%1 is not open").arg(boxPath);
        // A short write must not stay on file: the next frame would follow a torn one and be
        // cut off at the next open.
        if (file.isOpen() && !file.resize(appendPos))
            qCWarning(lcBox) << "cannot cut" << boxPath << "back to" << appendPos << ":" << file.errorString();
        return false;
    }

    bool write(const QString &key, const QVariant *value, QString *error)
    {
        QByteArray bytes;
        DecodedFrame frame;
        if (!encodeFrame(FrameKey::string(key), value, &bytes, error)) return false;
        // Reading our own frame back gives the value in the form a reopen would give.
        decodeFrame(bytes.constData(), bytes.size(), &frame);

        const auto it = strings.constFind(key);
        const std::optional<Entry> previous = it == strings.cend() ? std::nullopt : std::optional<Entry>(*it);
        const int previousStale = stale;
        apply(frame, appendPos);

        if (!append(bytes, error)) {
            if (previous)
                strings.insert(key, *previous);
            else
                strings.remove(key);
            stale = previousStale;
            return false;
        }
        appendPos += bytes.size();

        const qsizetype live = strings.size() + numbers.size();
        if (stale > kCompactionStaleFrames && (live == 0 || double(stale) / double(live) > kCompactionStaleRatio))
            compact();
        return true;
    }

    QList<Entry *> entriesInFileOrder()
    {
        QList<Entry *> entries;
        entries.reserve(strings.size() + numbers.size());
        for (Entry &e : strings)
            entries.append(&e);
        for (Entry &e : numbers)
            entries.append(&e);
        std::sort(entries.begin(), entries.end(), [](const Entry *a, const Entry *b) { return a->offset < b->offset; });
        return entries;
    }

    // Rewrites the file with the latest frame of every live key, bytes unchanged, in their file
    // order. On failure the old file stays in use; a partial copy is deleted at the next open.
    bool compact()
    {
        const QList<Entry *> entries = entriesInFileOrder();
        QFile out(compactionPath);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            qCWarning(lcBox) << "compaction failed: cannot create" << compactionPath << ":" << out.errorString();
            return false;
        }
        QByteArray buffer(kCompactionBufferSize, Qt::Uninitialized);
        for (const Entry *e : entries) {
            if (!file.seek(e->offset)) {
                qCWarning(lcBox) << "compaction failed: cannot seek" << boxPath << "to" << e->offset;
                return false;
            }
            for (qint64 left = e->length; left > 0;) {
                const qint64 got = file.read(buffer.data(), std::min<qint64>(left, buffer.size()));
                if (got <= 0) {
                    qCWarning(lcBox) << "compaction failed:" << boxPath << "ends inside the frame at" << e->offset;
                    return false;
                }
                if (out.write(buffer.constData(), got) != got) {
                    qCWarning(lcBox) << "compaction failed: cannot write" << compactionPath << ":" << out.errorString();
                    return false;
                }
                left -= got;
            }
        }
        if (!out.flush()) {
            qCWarning(lcBox) << "compaction failed: cannot write" << compactionPath << ":" << out.errorString();
            return false;
        }
        syncToDisk(out);
        out.close();

        file.close();
        QString why;
        const bool replaced = replaceFile(compactionPath, boxPath, &why);
        if (!replaced)
            qCWarning(lcBox) << "compaction failed: cannot move" << compactionPath << "over" << boxPath << ":" << why;
        if (!openFile(&why)) {
            qCWarning(lcBox) << "box unusable after compaction:" << why;
            return false;
        }
        if (!replaced) return false;

        qint64 offset = 0;
        for (Entry *e : entries) {
            e->offset = offset;
            offset += e->length;
        }
        appendPos = offset;
        stale = 0;
        return true;
    }
};

Box::Box()
    : d(std::make_unique<Impl>())
{
}

Box::~Box() = default;

QString Box::boxFilePath(const QString &folder, const QString &name)
{
    return joinPath(folder, name, kBoxSuffix);
}

QString Box::compactionFilePath(const QString &folder, const QString &name)
{
    return joinPath(folder, name, kCompactionSuffix);
}

QString Box::lockFilePath(const QString &folder, const QString &name)
{
    return joinPath(folder, name, kLockSuffix);
}

std::unique_ptr<Box> Box::open(const QString &folder, const QString &name, QString *error, OpenFailure *failure)
{
    QString why;
    OpenFailure kind = OpenFailure::None;
    const auto fail = [&](OpenFailure k, const QString &text) -> std::unique_ptr<Box> {
        qCWarning(lcBox).noquote() << "cannot open box" << name << ":" << text;
        if (error) *error = text;
        if (failure) *failure = k;
        return nullptr;
    };
    if (failure) *failure = OpenFailure::None;
    if (folder.isEmpty() || name.isEmpty())
        return fail(OpenFailure::Io, QStringLiteral("no folder or name given for the box"));
    if (!QDir().mkpath(folder)) return fail(OpenFailure::Io, QStringLiteral("cannot create folder %1").arg(folder));

    std::unique_ptr<Box> box(new Box);
    Impl &d = *box->d;
    d.boxPath = boxFilePath(folder, name);
    d.compactionPath = compactionFilePath(folder, name);
    d.lockPath = lockFilePath(folder, name);

    // Locked before any file is touched, so that a second instance never deletes or moves
    // the compaction file of a first one that is still running.
    switch (d.lock.acquire(d.lockPath, &why)) {
    case LockFile::Result::Acquired:
        break;
    case LockFile::Result::HeldElsewhere:
        return fail(OpenFailure::Locked, why);
    case LockFile::Result::Failed:
        return fail(OpenFailure::Io, why);
    }

    if (QFileInfo::exists(d.boxPath)) {
        // Left by a compaction that did not finish: the box file is still the complete copy.
        if (QFileInfo::exists(d.compactionPath) && !QFile::remove(d.compactionPath))
            qCWarning(lcBox) << "cannot delete stale" << d.compactionPath;
    } else if (QFileInfo::exists(d.compactionPath)) {
        // A compaction finished its copy but not its rename: the copy is the complete box.
        qCDebug(lcBox) << "restoring compacted file" << d.compactionPath << "as" << d.boxPath;
        if (!QFile::rename(d.compactionPath, d.boxPath))
            return fail(OpenFailure::Io, QStringLiteral("cannot move %1 to %2").arg(d.compactionPath, d.boxPath));
    }

    if (!d.openFile(&why)) return fail(OpenFailure::Io, why);
    if (!d.load(&why, &kind)) return fail(kind, why);
    return box;
}

bool Box::contains(const QString &key) const
{
    return d->strings.contains(key);
}

QVariant Box::get(const QString &key) const
{
    const auto it = d->strings.constFind(key);
    return it == d->strings.cend() ? QVariant() : it->value;
}

bool Box::put(const QString &key, const QVariant &value, QString *error)
{
    QString why;
    if (d->write(key, &value, &why)) return true;
    qCWarning(lcBox).noquote() << "cannot put" << key << "into" << d->boxPath << ":" << why;
    if (error) *error = why;
    return false;
}

bool Box::remove(const QString &key, QString *error)
{
    if (!d->strings.contains(key)) return true;
    QString why;
    if (d->write(key, nullptr, &why)) return true;
    qCWarning(lcBox).noquote() << "cannot remove" << key << "from" << d->boxPath << ":" << why;
    if (error) *error = why;
    return false;
}

QStringList Box::keys() const
{
    QList<std::pair<qint64, QString>> order;
    order.reserve(d->strings.size());
    for (auto it = d->strings.cbegin(); it != d->strings.cend(); ++it)
        order.append({it->offset, it.key()});
    std::sort(order.begin(), order.end());
    QStringList keys;
    keys.reserve(order.size());
    for (const auto &entry : order)
        keys.append(entry.second);
    return keys;
}

int Box::staleCount() const
{
    return d->stale;
}

QString Box::path() const
{
    return d->boxPath;
}

} // namespace vantrel::box
