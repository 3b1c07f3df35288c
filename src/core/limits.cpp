#include "core/limits.h"

#include "core/core.h"
#include "core/global.h"

#include <QStringList>

#include <limits>

namespace vantrel {

namespace {

using std::chrono::milliseconds;

// One key of VANTREL_TEST_LIMITS: a time or a count of the Limits it sets.
struct Key
{
    const char *name;
    milliseconds *(*time)(Limits &) = nullptr;
    std::function<void(Limits &, qint64)> count = {};
};

const QList<Key> &keys()
{
    static const QList<Key> table {
        {"connect", [](Limits &l) { return &l.requests.connect; }},
        {"request", [](Limits &l) { return &l.requests.request; }},
        {"tlsBudget", [](Limits &l) { return &l.requests.secureConnectBudget; }},
        {"downloadHead", [](Limits &l) { return &l.downloads.head; }},
        {"downloadWindow", [](Limits &l) { return &l.downloads.floorWindow; }},
        {"downloadFloor", nullptr, [](Limits &l, qint64 v) { l.downloads.floorBytesPerSecond = v; }},
        {"keepIdle", [](Limits &l) { return &l.downloads.keepIdle; }},
        {"idle", [](Limits &l) { return &l.transferIdle; }},
        {"uploadWindow", [](Limits &l) { return &l.uploads.floorWindow; }},
        {"uploadFloor", nullptr, [](Limits &l, qint64 v) { l.uploads.floorBytesPerSecond = v; }},
        {"uploadReply", [](Limits &l) { return &l.uploads.reply; }},
        {"relayHead", [](Limits &l) { return &l.mediaRelay.requestHead; }},
        {"relayConnect", [](Limits &l) { return &l.mediaRelay.connect; }},
        {"relayReplyHead", [](Limits &l) { return &l.mediaRelay.replyHead; }},
        {"relayPeerStall", [](Limits &l) { return &l.mediaRelay.peerStall; }},
        {"relayLocalStall", [](Limits &l) { return &l.mediaRelay.localStall; }},
        {"head", [](Limits &l) { return &l.server.head; }},
        {"bodyStall", [](Limits &l) { return &l.server.bodyStall; }},
        {"handshake", [](Limits &l) { return &l.server.handshake; }},
        {"wrongCodes", nullptr, [](Limits &l, qint64 v) { l.pairing.wrongCodesPerRound = int(v); }},
        {"firstPause", [](Limits &l) { return &l.pairing.firstPause; }},
        {"longestPause", [](Limits &l) { return &l.pairing.longestPause; }},
        {"wrongCodesPerWindow", nullptr, [](Limits &l, qint64 v) { l.pairing.wrongCodesPerWindow = int(v); }},
        {"window", [](Limits &l) { return &l.pairing.window; }},
        {"codeHeld", [](Limits &l) { return &l.pairing.codeHeld; }},
        {"walkFolders", nullptr, [](Limits &l, qint64 v) { l.folderWalks.maxFolders = v; }},
        {"walkTime", [](Limits &l) { return &l.folderWalks.maxDuration; }},
        {"walkEntries", nullptr, [](Limits &l, qint64 v) { l.folderWalks.maxEntries = v; }},
    };
    return table;
}

// "1500ms", "2s", "3min", "1h": a positive time below a day.
std::optional<milliseconds> parseTime(const QString &text)
{
    static const QList<QPair<QString, qint64>> units {
        {QStringLiteral("ms"), 1}, {QStringLiteral("min"), 60000}, {QStringLiteral("s"), 1000}, {QStringLiteral("h"), 3600000}};
    for (const auto &[unit, scale] : units) {
        if (!text.endsWith(unit)) continue;
        bool ok = false;
        const qint64 n = text.chopped(unit.size()).toLongLong(&ok);
        if (!ok || n <= 0 || n > 24 * 3600000 / scale) return std::nullopt;
        return milliseconds(n * scale);
    }
    return std::nullopt;
}

} // namespace

const Limits &limits()
{
    static const Limits defaults;
    return deviceData.core ? deviceData.core->limits() : defaults;
}

QStringList limitKeys()
{
    QStringList names;
    for (const Key &key : keys())
        names << QLatin1String(key.name);
    return names;
}

std::optional<Limits> parseLimits(const QString &text, QString *error)
{
    Limits limits;
    const auto fail = [error](const QString &why) -> std::optional<Limits> {
        if (error) *error = why;
        return std::nullopt;
    };
    for (const QString &item : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString pair = item.trimmed();
        const qsizetype equals = pair.indexOf(QLatin1Char('='));
        const QString name = pair.left(equals).trimmed();
        const QString value = equals < 0 ? QString() : pair.mid(equals + 1).trimmed();
        const Key *key = nullptr;
        for (const Key &candidate : keys())
            if (name == QLatin1String(candidate.name)) key = &candidate;
        if (!key) return fail(QStringLiteral("unknown limit \"%1\" (known: %2)").arg(name, limitKeys().join(QStringLiteral(", "))));
        if (key->time) {
            const std::optional<milliseconds> time = parseTime(value);
            if (!time) return fail(QStringLiteral("the limit %1 takes a positive time with its unit (ms, s, min, h), not \"%2\"").arg(name, value));
            *key->time(limits) = *time;
        } else {
            bool ok = false;
            const qint64 n = value.toLongLong(&ok);
            if (!ok || n <= 0 || n > std::numeric_limits<int>::max())
                return fail(QStringLiteral("the limit %1 takes a positive whole number, not \"%2\"").arg(name, value));
            key->count(limits, n);
        }
    }
    return limits;
}

} // namespace vantrel
