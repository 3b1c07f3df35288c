// The terminal peer's pieces that need no network: taking a typed line apart, what a
// transfer's row says from its record and the queue's progress, and what `peers` says of a
// peer record.

#include "cli/command_line.h"
#include "cli/shell_common.h"
#include "cli/terminal.h"
#include "cli/transfer_view.h"
#include "core/global.h"
#include "core/peer/identity.h"
#include "core/peer/peer_security.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <cstdio>
#include <functional>
#include <unistd.h>

using namespace vantrel;
using namespace vantrel::cli;

class TestCli : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void row_data();
    void row();
    void progressOfAnotherTransfer();
    void peerSecurity_data();
    void peerSecurity();
    void peerTextShown_data();
    void peerTextShown();
    void listPrintedAsPrintWould();
};

namespace {

// What `print` writes to standard output, with an Output made meanwhile (so never a terminal's).
QByteArray printed(const std::function<void()> &print)
{
    std::fflush(stdout);
    QTemporaryFile file;
    if (!file.open()) return {};
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(file.handle(), STDOUT_FILENO);
    print();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    file.seek(0);
    return file.readAll();
}

// The UTF-8 of the characters that can reorder or hide a line.
const QList<QByteArray> kHiddenBytes {"\xe2\x80\x8b", "\xe2\x80\x8c", "\xe2\x80\x8d", "\xe2\x80\x8e",
    "\xe2\x80\x8f", "\xe2\x80\xaa", "\xe2\x80\xab", "\xe2\x80\xac", "\xe2\x80\xad", "\xe2\x80\xae",
    "\xe2\x81\xa6", "\xe2\x81\xa7", "\xe2\x81\xa8", "\xe2\x81\xa9", "\xef\xbb\xbf", "\xd8\x9c"};

} // namespace

void TestCli::parse_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("rest");
    QTest::addColumn<QStringList>("args");

    QTest::newRow("bare") << "peers"
                          << "peers"
                          << "" << QStringList {};
    QTest::newRow("blanks around") << "  get   a  b \t"
                                   << "get"
                                   << "a  b" << QStringList {"a", "b"};
    QTest::newRow("quoted blank") << R"(put "my file.txt" share)"
                                  << "put"
                                  << R"("my file.txt" share)" << QStringList {"my file.txt", "share"};
    QTest::newRow("backslash keeps") << R"(get a\ b\"c)"
                                     << "get"
                                     << R"(a\ b\"c)" << QStringList {R"(a b"c)"};
    QTest::newRow("empty quotes are a word") << R"(rm "")"
                                             << "rm"
                                             << R"("")" << QStringList {""};
    QTest::newRow("unclosed quote runs on") << R"(get "a b)"
                                            << "get"
                                            << R"("a b)" << QStringList {"a b"};
    QTest::newRow("tab after the name") << "clip\thello  there"
                                        << "clip"
                                        << "hello  there" << QStringList {"hello", "there"};
    QTest::newRow("trailing backslash") << "get a\\"
                                        << "get"
                                        << "a\\" << QStringList {"a\\"};
}

void TestCli::parse()
{
    QFETCH(QString, line);
    const CommandLine parsed = parseCommandLine(line);
    QTEST(parsed.name, "name");
    QTEST(parsed.rest, "rest");
    QTEST(parsed.args, "args");
}

void TestCli::row_data()
{
    QTest::addColumn<QVariantMap>("record");
    QTest::addColumn<QString>("fallbackState");
    QTest::addColumn<QString>("fallbackError");
    QTest::addColumn<QVariantMap>("progress");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("percent"); // -1: unknown

    const QVariantMap none;
    const QVariantMap running {{"id", 7}, {"state", "running"}};
    QTest::newRow("waiting") << QVariantMap {{"id", 7}, {"state", "waiting"}} << "running"
                             << "" << none << "waiting"
                             << "waiting" << -1;
    QTest::newRow("rate and time left") << running << ""
                                        << ""
                                        << QVariantMap {{"id", 7}, {"bytes", 450}, {"total", 1000}, {"speed", 12.4e6},
                                               {"secondsLeft", 80}, {"rateText", "12.4 MB/s, 1 min 20 s left"}}
                                        << "running"
                                        << "45% 12.4 MB/s, 1 min 20 s left" << 45;
    QTest::newRow("total not known yet") << running << ""
                                         << ""
                                         << QVariantMap {{"id", 7}, {"bytes", 450}, {"total", 0}, {"rateText", ""}}
                                         << "running"
                                         << "running" << -1;
    QTest::newRow("pausing before the next attempt")
        << QVariantMap {{"id", 7}, {"state", "running"}, {"retryIn", 4}} << ""
        << "" << QVariantMap {{"id", 7}, {"bytes", 450}, {"total", 1000}, {"rateText", "12.4 MB/s"}} << "running"
        << "retrying in 4 s" << 45;
    QTest::newRow("percent only, from an older core") << QVariantMap {} << "running"
                                                      << "" << QVariantMap {{"progress", 30}} << "running"
                                                      << "30%" << 30;
    QTest::newRow("failed says why") << QVariantMap {{"id", 3}, {"state", "failed"},
        {"error", "the peer replied with status 404"}}
                                     << ""
                                     << "" << none << "failed"
                                     << "failed: the peer replied with status 404" << -1;
    QTest::newRow("cancelled, not failed: cancelled")
        << QVariantMap {{"id", 3}, {"state", "cancelled"}, {"error", "cancelled"}} << ""
        << "" << none << "cancelled"
        << "cancelled" << -1;
    QTest::newRow("done") << QVariantMap {{"id", 3}, {"state", "done"}} << ""
                          << "" << none << "done"
                          << "done" << 100;
    QTest::newRow("ended without a reply, from the queue's place") << QVariantMap {} << "failed"
                                                                   << "no reply" << none << "failed"
                                                                   << "failed: no reply" << -1;
    QTest::newRow("the record's own state wins") << QVariantMap {{"state", "cancelled"}} << "failed"
                                                 << "no reply" << none << "cancelled"
                                                 << "cancelled" << -1;
}

void TestCli::row()
{
    QFETCH(QVariantMap, record);
    QFETCH(QString, fallbackState);
    QFETCH(QString, fallbackError);
    QFETCH(QVariantMap, progress);
    QFETCH(int, percent);
    const TransferView view = transferView(record, fallbackState, fallbackError, progress);
    QTEST(view.state, "state");
    QTEST(statusText(view), "text");
    QCOMPARE(view.percent.value_or(-1), percent);
}

// The progress map names the transfer it belongs to; a row it does not name shows no figures
// of another's.
void TestCli::progressOfAnotherTransfer()
{
    const TransferView view = transferView({{"id", 8}, {"state", "running"}}, {}, {},
        {{"id", 7}, {"bytes", 10}, {"total", 20}, {"rateText", "1.0 MB/s, 10 s left"}});
    QCOMPARE(statusText(view), QStringLiteral("running"));
    QVERIFY(!view.bytes && !view.percent);
}

// Records as a pairing leaves them (through pinPeer, with an identity of our own so that the
// code is there), and what `peers` prints and writes in --json for each.
void TestCli::peerSecurity_data()
{
    QTest::addColumn<int>("pairing"); // 0: never pinned, 1: pinned over TLS, 2: paired in clear,
                                      // 3: over TLS, then paired again in clear
    QTest::addColumn<bool>("allowDelete");
    QTest::addColumn<bool>("current");
    QTest::addColumn<QString>("line"); // "%code" stands for the record's security code

    QTest::newRow("encrypted") << 1 << false << true << "*1 Desk B (192.168.86.2), encrypted, security code %code";
    QTest::newRow("encrypted, may delete")
        << 1 << true << false << " 1 Desk B (192.168.86.2), encrypted, security code %code, may delete here";
    QTest::newRow("paired in clear") << 2 << true << true << "*1 Desk B (192.168.86.2), not encrypted, may delete here";
    QTest::newRow("no word of the pairing") << 0 << false << false << " 1 Desk B (192.168.86.2), not encrypted";
    QTest::newRow("pin cleared by a plain pairing") << 3 << false << false << " 1 Desk B (192.168.86.2), not encrypted";
}

void TestCli::peerSecurity()
{
    QFETCH(int, pairing);
    QFETCH(bool, allowDelete);
    QFETCH(bool, current);
    QFETCH(QString, line);

    QTemporaryDir folder;
    const DeviceIdentity own = DeviceIdentity::loadOrCreate(folder.path());
    QVERIFY(!own.isNull());
    deviceData.identity = &own;
    const SecureOffer offer {kSecurePort, QByteArray(32, '\x5a')};
    Record peer = std::make_shared<QVariantMap>(
        QVariantMap {{"name", "Desk B"}, {"ipAddress", "192.168.86.2"}, {"allowDelete", allowDelete}});
    if (pairing == 1 || pairing == 3) pinPeer(*peer, offer);
    if (pairing == 2 || pairing == 3) pinPeer(*peer, std::nullopt);
    deviceData.identity = nullptr;

    const bool encrypted = pairing == 1;
    const QString code = peer->value(QLatin1String(kSecurityCodeKey)).toString();
    if (encrypted) QCOMPARE(code, securityCode(own.fingerprintDigest(), offer.digest));
    QCOMPARE(peerLine(*peer, 1, current), QString(line).replace(QStringLiteral("%code"), code));

    const QJsonObject json = peerJson(peer);
    QCOMPARE(json.value(QStringLiteral("encrypted")), QJsonValue(encrypted));
    QCOMPARE(json.value(QStringLiteral("securityCode")), encrypted ? QJsonValue(code) : QJsonValue(QJsonValue::Null));
    QCOMPARE(json.value(QStringLiteral("allowDelete")), QJsonValue(allowDelete));
}

// A peer's text on the terminal: in plain text every control and hidden format character is
// an escape; in JSON they are \u escapes, so the line shows nothing reordered and still
// decodes to the peer's very text.
void TestCli::peerTextShown_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("plain");
    QTest::newRow("reads backwards") << QStringLiteral("Trusted\u202etxt.exe\u202c PC")
                                     << QStringLiteral("Trusted\\u202etxt.exe\\u202c PC");
    QTest::newRow("every hidden kind") << QStringLiteral("\u200b\u200f\u202a\u2066\u2069\ufeff\u061c!")
                                       << QStringLiteral("\\u200b\\u200f\\u202a\\u2066\\u2069\\ufeff\\u061c!");
    QTest::newRow("controls") << QStringLiteral("a\x1b[2J\u0085\x7f") << QStringLiteral("a\\x1b[2J\\x85\\x7f");
    QTest::newRow("other scripts as they are") << QStringLiteral("ملف ü 文件 😀") << QStringLiteral("ملف ü 文件 😀");
}

void TestCli::peerTextShown()
{
    QFETCH(QString, text);
    QFETCH(QString, plain);
    const QByteArray line = printed([&] { Output(false).print("clip", {}, text); });
    QCOMPARE(QString::fromUtf8(line), plain + "\n");
    const QByteArray json = printed([&] { Output(true).print("clip", {{"data", text}}, text); });
    for (const QByteArray &hidden : kHiddenBytes)
        QVERIFY2(!json.contains(hidden), json.constData());
    QCOMPARE(QJsonDocument::fromJson(json).object().value("data").toString(), text);
}

// A listing written piece by piece is the line print() would write for the same entries.
void TestCli::listPrintedAsPrintWould()
{
    QList<QPair<QString, bool>> entries;
    for (int i = 0; i < 3000; ++i) // past one written piece
        entries.append({QStringLiteral("share/f\u202e%1 \"q\" \x7f.txt").arg(i), i % 3 == 0});
    const QJsonObject fields {{"peer", "192.168.1.5"}, {"path", "share"}};
    const auto item = [&](qsizetype i) { return QJsonObject {{"data", entries[i].first}, {"isFile", entries[i].second}}; };
    const auto line = [&](qsizetype i) { return (entries[i].second ? "  file    " : "  folder  ") + entries[i].first; };
    for (const bool json : {false, true}) {
        QJsonArray array;
        QStringList lines {"Desk:/share (3000 entries)"};
        for (qsizetype i = 0; i < entries.size(); ++i) {
            array.append(item(i));
            lines.append(line(i));
        }
        QJsonObject whole = fields;
        whole.insert("entries", array);
        const QByteArray expected = printed([&] { Output(json).print("listing", whole, lines); });
        const QByteArray pieces = printed(
            [&] { Output(json).printList("listing", fields, "entries", entries.size(), item, lines.first(), line); });
        QCOMPARE(pieces.size(), expected.size());
        QVERIFY(pieces == expected);
    }
}

QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
