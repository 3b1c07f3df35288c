// Writer for tst_box_crash: puts random settings in a loop until it is killed, and reports
// every put on stdout as two lines:
//   B <key> <sha1 of the encoded value>   before the put starts
//   D                                     once the put has returned
// It stops by itself after kRunLimitMs or kMaxPuts, whichever comes first.
#include "box/box.h"
#include "box/value_codec.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <cstdio>

using namespace vantrel::box;

namespace {

constexpr qint64 kRunLimitMs = 20000;
constexpr int kMaxPuts = 1000000;
// The error log is cleared past this many records, as a user clearing the log would.
constexpr int kMaxErrors = 300;

QString randomText(QRandomGenerator &rng, int maxLength)
{
    QString text;
    const int length = rng.bounded(maxLength + 1);
    for (int i = 0; i < length; ++i)
        text.append(QChar(u'a' + rng.bounded(26)));
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: box_crash_child <folder> <seed>\n");
        return 2;
    }
    QLoggingCategory::setFilterRules(QStringLiteral("vantrel.box.debug=false"));
    QString error;
    auto box = Box::open(QString::fromLocal8Bit(argv[1]), QStringLiteral("com.zephyrin.vantrel"), &error);
    if (!box) {
        std::fprintf(stderr, "open failed: %s\n", qPrintable(error));
        return 2;
    }
    QRandomGenerator rng(quint32(QByteArray(argv[2]).toUInt()));
    QVariantList errors = box->get("errors").toList();
    QVariantList hidden = box->get("hiddenFolders").toList();
    const QStringList keys {
        "allowDeletion", "allowRootAccess", "useDefaultDeviceName", "deviceName", "hiddenFolders", "errors"};

    QElapsedTimer clock;
    clock.start();
    for (int n = 0; n < kMaxPuts && clock.elapsed() < kRunLimitMs; ++n) {
        const QString key = keys[rng.bounded(int(keys.size()))];
        QVariant value;
        if (key == "deviceName") {
            value = randomText(rng, 40);
        } else if (key == "hiddenFolders") {
            if (!hidden.isEmpty() && rng.bounded(3) == 0)
                hidden.removeAt(rng.bounded(int(hidden.size())));
            else
                hidden.append(QStringLiteral("/") + randomText(rng, 30));
            value = hidden;
        } else if (key == "errors") {
            if (errors.size() >= kMaxErrors) {
                errors.clear();
            } else {
                OrderedMap record;
                record.insert(QStringLiteral("message"), randomText(rng, 200));
                record.insert(QStringLiteral("title"), randomText(rng, 40));
                record.insert(QStringLiteral("clue"), randomText(rng, 40));
                errors.append(QVariant::fromValue(record));
            }
            value = errors;
        } else {
            value = rng.bounded(2) == 1;
        }
        QByteArray encoded;
        encodeValue(value, &encoded);
        const QByteArray digest = QCryptographicHash::hash(encoded, QCryptographicHash::Sha1).toHex();
        std::printf("B %s %s\n", qPrintable(key), digest.constData());
        std::fflush(stdout);
        if (!box->put(key, value, &error)) {
            std::fprintf(stderr, "put failed: %s\n", qPrintable(error));
            return 3;
        }
        std::fputs("D\n", stdout);
        std::fflush(stdout);
    }
    return 0;
}
