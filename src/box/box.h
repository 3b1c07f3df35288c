#pragma once

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>
#include <utility>

namespace vantrel::box {

// An insertion-ordered map, as stored in a box (tag 11). QVariantMap sorts its keys, but
// records such as the error log's must come back in the order they were written.
struct OrderedMap
{
    QList<std::pair<QVariant, QVariant>> entries;

    QVariant value(const QVariant &key) const;
    void insert(const QVariant &key, const QVariant &value); // replaces in place, else appends
    bool operator==(const OrderedMap &other) const { return entries == other.entries; }
};

// Why an open failed: the lock is held (the box is open in another process or handle), the
// folder or files cannot be used, or the file holds a well-formed frame of an unknown kind.
enum class OpenFailure { None, Locked, Io, Corrupt };

// One key-value box: an append-only file of checksummed frames (doc/box-format.md).
//
// Opening reads the whole file into memory, cuts off a torn or damaged tail, and takes an
// exclusive lock that another process cannot get while this box is open. Gets are served
// from memory; every put appends one frame, in the order the puts were made. The box
// compacts itself when superseded frames pile up.
//
// Values: bool, integers, double, QString, QByteArray, QStringList, QVariantList (written as
// an untyped list), OrderedMap, and a null QVariant ("nothing"). A read-back untyped list is a
// QVariantList and a map is an OrderedMap.
//
// Also stored: QList<int> and QList<qint64> (read back as QList<qint64>), QList<double>,
// QList<bool> and QVariantMap (in key order; read back as an OrderedMap). Integers are stored
// as doubles and read back as qint64. get() returns a value in its read-back form, right after
// a put as well as after a reopen.
//
// Not thread-safe: a box belongs to the thread that opened it. Every call is synchronous.
class Box
{
public:
    ~Box(); // closes the files and removes the lock file

    // Opens the box `name` inside `folder` (created with its parents when missing). Returns
    // nullptr with a reason in `error` when the folder cannot be made, the lock is held by
    // another process, or the file holds a well-formed frame of an unknown kind.
    static std::unique_ptr<Box> open(
        const QString &folder, const QString &name, QString *error = nullptr, OpenFailure *failure = nullptr);

    // The file names that belong to a box (lower-cased name + a fixed suffix).
    static QString boxFilePath(const QString &folder, const QString &name);
    static QString compactionFilePath(const QString &folder, const QString &name);
    static QString lockFilePath(const QString &folder, const QString &name);

    bool contains(const QString &key) const;
    QVariant get(const QString &key) const; // an invalid QVariant when absent

    // Sets the value in memory at once and appends its frame. On a failed write the
    // in-memory change is undone, the file is cut back, and false is returned.
    // Fails without touching memory or file for a value type the box cannot store or a key
    // longer than 255 bytes of UTF-8. A compaction that fails after the frame is on file does
    // not fail the put (the old file stays in use).
    bool put(const QString &key, const QVariant &value, QString *error = nullptr);
    // Appends a deletion frame; a key that is absent writes nothing and succeeds.
    bool remove(const QString &key, QString *error = nullptr);

    QStringList keys() const; // string keys, in the file order of their latest frames
    int staleCount() const; // superseded frames in the file
    QString path() const; // the box file

private:
    Box();
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace vantrel::box

Q_DECLARE_METATYPE(vantrel::box::OrderedMap)
