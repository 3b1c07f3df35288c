// A peer's listing reply read straight from its bytes: what is kept of a well-formed one, what
// is left out, and what is refused, against Qt's own JSON decoder where both must agree.

#include "core/peer/listing.h"

#include <QJsonDocument>
#include <QTest>

using namespace vantrel;

namespace {

// "f:path" for a file, "d:path" for a folder, in the listing's order.
QStringList entriesOf(const PeerListing &listing)
{
    QStringList out;
    for (const ListingEntry &entry : listing.entries)
        out << (entry.isFile ? QStringLiteral("f:") : QStringLiteral("d:")) + entry.path();
    return out;
}

// The reply as it may arrive: split in two at `at`, or one byte at a time (at < 0).
ListingRead readInPieces(const QByteArray &json, qsizetype at, qsizetype maxEntries = kMaxListingEntries)
{
    ListingReader reader(maxEntries);
    if (at >= 0) {
        reader.feed(QByteArrayView(json).first(at)) && reader.feed(QByteArrayView(json).sliced(at));
    } else {
        for (qsizetype i = 0; i < json.size() && reader.feed(QByteArrayView(json).sliced(i, 1)); ++i) {
        }
    }
    return reader.finish();
}

} // namespace

class TestListing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void wellFormed_data();
    void wellFormed();
    void refused_data();
    void refused();
    void entryCap_data();
    void entryCap();
};

void TestListing::wellFormed_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("entries");

    QTest::newRow("our server's") << QByteArray(
        R"({"status":"directory","data":[{"isFile":false,"data":"docs/sub"},{"isFile":true,"data":"docs/a b.txt"}]})")
                                  << "directory" << QStringList {"d:docs/sub", "f:docs/a b.txt"};
    QTest::newRow("a status alone") << QByteArray(R"({"status":"accessDenied"})") << "accessDenied"
                                    << QStringList {};
    QTest::newRow("blanks everywhere")
        << QByteArray(" \r\n{ \"data\" :\t[ { \"data\" : \"x\" , \"isFile\" : true } ] , \"status\" : \"directory\" }\n")
        << "directory" << QStringList {"f:x"};
    QTest::newRow("escapes and non-ASCII")
        << QByteArray(R"({"status":"directory","data":[{"isFile":true,"data":"\u00e9t\u00e9 \"q\" \\ \/ \ud83d\ude00 )"
                      "\xc3\xbc\xe2\x80\xae\xf0\x9f\x99\x82\"}]}")
        << "directory"
        << QStringList {QStringLiteral("f:été \"q\" \\ / 😀 ü\u202e🙂")};
    QTest::newRow("escaped keys") << QByteArray(R"({"st\u0061tus":"directory","d\u0061ta":[{"is\u0046ile":true,"data":"x"}]})")
                                  << "directory" << QStringList {"f:x"};
    // An element that is not an entry is left out; its neighbours are kept.
    QTest::newRow("malformed entries left out")
        << QByteArray(R"({"status":"directory","data":[1,"a",null,[],{},{"isFile":"true","data":"s"},)"
                      R"({"isFile":true,"data":7},{"isFile":true},{"data":"n"},{"isFile":false,"data":"kept"}]})")
        << "directory" << QStringList {"d:kept"};
    QTest::newRow("other members passed over")
        << QByteArray(R"({"x":{"a":[1,2.5e-3,-0,true,false,null,{"b":"c"}]},"status":"directory","n":-12.0E+2,)"
                      R"("data":[{"size":[1,{"k":null}],"isFile":true,"data":"x","extra":"y"}]})")
        << "directory" << QStringList {"f:x"};
    QTest::newRow("the last of a member named twice") << QByteArray(
        R"({"status":"error","data":[{"isFile":true,"data":"old"}],"status":"directory","data":[{"isFile":false,"data":"new","isFile":true}]})")
                                                      << "directory" << QStringList {"f:new"};
    QTest::newRow("a status that is no string") << QByteArray(R"({"status":1,"data":[]})") << ""
                                                << QStringList {};
    QTest::newRow("data that is no array") << QByteArray(R"({"status":"directory","data":{"isFile":true}})")
                                           << "directory" << QStringList {};
}

// What is kept, and that Qt's decoder reads the same text as valid JSON.
void TestListing::wellFormed()
{
    QFETCH(QByteArray, json);
    QJsonParseError error;
    QJsonDocument::fromJson(json, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const ListingRead read = readListing(json);
    QCOMPARE(read.outcome, ListingRead::Read);
    QTEST(read.listing.status, "status");
    QTEST(entriesOf(read.listing), "entries");
    // Whatever the pieces the bytes arrive in.
    for (qsizetype at = -1; at <= json.size(); ++at) {
        const ListingRead piecewise = readInPieces(json, at);
        QCOMPARE(piecewise.outcome, ListingRead::Read);
        QCOMPARE(piecewise.listing.status, read.listing.status);
        QCOMPARE(entriesOf(piecewise.listing), entriesOf(read.listing));
    }
}

void TestListing::refused_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("outcome");
    const int notJson = ListingRead::NotJson;
    const int notObject = ListingRead::NotObject;
    QTest::newRow("empty") << QByteArray() << notJson;
    QTest::newRow("html") << QByteArray("<html>") << notJson;
    QTest::newRow("false") << QByteArray("false") << notObject;
    QTest::newRow("an array") << QByteArray(R"([{"isFile":true,"data":"x"}])") << notObject;
    QTest::newRow("a string") << QByteArray(R"("directory")") << notObject;
    QTest::newRow("text after the end") << QByteArray(R"({"status":"directory"} x)") << notJson;
    QTest::newRow("two objects") << QByteArray(R"({}{})") << notJson;
    QTest::newRow("trailing comma") << QByteArray(R"({"status":"directory","data":[1,]})") << notJson;
    QTest::newRow("unterminated") << QByteArray(R"({"status":"directory","data":[{"isFile":true)") << notJson;
    QTest::newRow("unterminated string") << QByteArray(R"({"status":"direc)") << notJson;
    QTest::newRow("missing colon") << QByteArray(R"({"status" "directory"})") << notJson;
    QTest::newRow("key not a string") << QByteArray(R"({status:"directory"})") << notJson;
    QTest::newRow("bad literal") << QByteArray(R"({"data":[{"isFile":tru,"data":"x"}]})") << notJson;
    QTest::newRow("leading zero") << QByteArray(R"({"n":01})") << notJson;
    QTest::newRow("bare point") << QByteArray(R"({"n":1.})") << notJson;
    QTest::newRow("bad escape") << QByteArray(R"({"status":"\x41"})") << notJson;
    QTest::newRow("short \\u") << QByteArray(R"({"status":"\u12"})") << notJson;
    QTest::newRow("raw newline in a string") << QByteArray("{\"status\":\"a\nb\"}") << notJson;
    QTest::newRow("overlong UTF-8") << QByteArray("{\"status\":\"\xc0\xaf\"}") << notJson;
    QTest::newRow("UTF-8 surrogate") << QByteArray("{\"status\":\"\xed\xa0\x80\"}") << notJson;
    QTest::newRow("cut UTF-8") << QByteArray("{\"status\":\"\xe2\x80\"}") << notJson;
    QTest::newRow("beyond U+10FFFF") << QByteArray("{\"status\":\"\xf4\x90\x80\x80\"}") << notJson;
    QTest::newRow("nested too deep") << QByteArray("{\"x\":" + QByteArray(600, '[') + QByteArray(600, ']') + "}")
                                     << notJson;
}

// Refused, and so by Qt's decoder where the text is not JSON (RFC 8259).
void TestListing::refused()
{
    QFETCH(QByteArray, json);
    QFETCH(int, outcome);
    const ListingRead read = readListing(json);
    QCOMPARE(int(read.outcome), outcome);
    QVERIFY(read.listing.entries.isEmpty());
    for (qsizetype at = -1; at <= json.size(); ++at)
        QCOMPARE(int(readInPieces(json, at).outcome), outcome);
    if (outcome == ListingRead::NotJson) {
        QVERIFY(!read.error.isEmpty());
        QJsonParseError error;
        QJsonDocument::fromJson(json, &error);
        // Qt's decoder is laxer with these (and nests deeper); no JSON writer makes them.
        static const QList<QByteArray> laxInQt {"bare point", "bad escape", "raw newline in a string", "nested too deep"};
        if (!laxInQt.contains(QTest::currentDataTag())) QVERIFY(error.error != QJsonParseError::NoError);
    }
}

// The cap counts every element of "data", entries or not, and reading stops past it.
void TestListing::entryCap_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("read");
    const QByteArray entry = R"({"isFile":true,"data":"x"})";
    QTest::newRow("at the cap") << entry + "," + entry + "," + entry << true;
    QTest::newRow("past it") << entry + "," + entry + "," + entry + "," + entry << false;
    QTest::newRow("tiny values past it") << QByteArray("1,1,1,1") << false;
    QTest::newRow("past it, then broken") << QByteArray("1,1,1,1,") + QByteArray(100, '{') << false;
}

void TestListing::entryCap()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, read);
    const QByteArray json = R"({"status":"directory","data":[)" + data + "]}";
    const ListingRead result = readListing(json, 3);
    QCOMPARE(result.outcome, read ? ListingRead::Read : ListingRead::TooManyEntries);
    if (read) QCOMPARE(result.listing.entries.size(), 3);
    // Fed a byte at a time, the reader says at the element past the cap that it wants no more.
    ListingReader reader(3);
    qsizetype taken = 0;
    while (taken < json.size() && reader.feed(QByteArrayView(json).sliced(taken, 1)))
        ++taken;
    QCOMPARE(taken == json.size(), read);
}

QTEST_GUILESS_MAIN(TestListing)
#include "test_listing.moc"
