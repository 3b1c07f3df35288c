#include "fake_peer.h"
#include "http/multipart.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

using namespace vantrel::http;

namespace {

using Events = QList<QByteArray>;

// Everything the reader reports, as one comparable list; adjacent data pieces are merged so
// that the list does not depend on how the body was split.
struct Recorder
{
    Events events;

    void attach(MultipartReader &reader)
    {
        reader.onPartBegin = [this](const MultipartReader::Part &part) {
            QByteArray event = "begin";
            for (const auto &[name, value] : part.headers)
                event += " " + name + "=" + value + ";";
            events << event;
        };
        reader.onPartData = [this](QByteArrayView piece) {
            if (!events.isEmpty() && events.back().startsWith("data:"))
                events.back().append(piece);
            else
                events << "data:" + piece.toByteArray();
            return true;
        };
        reader.onPartEnd = [this] { events << "end"; };
        reader.onFormEnd = [this] { events << "form end"; };
        reader.onError = [this](const QString &text) { events << "error: " + text.toUtf8(); };
    }
};

Events readPieces(const QByteArray &boundary, const QList<QByteArrayView> &pieces)
{
    MultipartReader reader(boundary);
    Recorder recorder;
    recorder.attach(reader);
    for (QByteArrayView piece : pieces)
        reader.feed(piece);
    reader.finish();
    return recorder.events;
}

Events part(const QList<QByteArray> &headers, const QByteArray &content)
{
    QByteArray begin = "begin";
    for (const QByteArray &header : headers)
        begin += " " + header + ";";
    Events events {begin};
    if (!content.isEmpty()) events << "data:" + content;
    events << "end";
    return events;
}

QByteArray field(const QByteArray &boundary, const QByteArray &name, const QByteArray &content)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + content + "\r\n";
}

const QByteArray kBoundary = "B0und4ry";
const QByteArray kCurlBoundary = "------------------------d74496d66958873e";
const QByteArray kHeadError = "error: malformed multipart part head";
const QByteArray kDelimiterError = "error: malformed multipart delimiter line";
const QByteArray kEndError = "error: multipart body ended before the close delimiter";

} // namespace

class TestMultipart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bodies_data();
    void bodies();
    void invalidBoundary_data();
    void invalidBoundary();
    void stopFromCallback();
    void largePartStaysBounded();
    void curlForm();
    void boundaryFromContentType_data();
    void boundaryFromContentType();
    void contentDisposition_data();
    void contentDisposition();
};

void TestMultipart::bodies_data()
{
    QTest::addColumn<QByteArray>("boundary");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Events>("expected");

    const QByteArray &b = kBoundary;
    {
        const QByteArray &cb = kCurlBoundary;
        QByteArray body = field(cb, "path", "") + field(cb, "size", "11") + field(cb, "name", "hello.txt");
        body += "--" + cb
            + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"hello.txt\"\r\nContent-Type: "
              "text/plain\r\n\r\nhello world\r\n--"
            + cb + "--\r\n";
        Events expected = part({"content-disposition=form-data; name=\"path\""}, "")
            + part({"content-disposition=form-data; name=\"size\""}, "11")
            + part({"content-disposition=form-data; name=\"name\""}, "hello.txt")
            + part({"content-disposition=form-data; name=\"file\"; filename=\"hello.txt\"", "content-type=text/plain"},
                "hello world");
        expected << "form end";
        QTest::newRow("four-part upload form") << cb << body << expected;
    }
    QTest::newRow("part without headers, empty content")
        << b << "--" + b + "\r\n\r\n\r\n--" + b + "\r\nA: 1\r\n\r\n\r\n--" + b + "--"
        << part({}, "") + part({"a=1"}, "") + Events {"form end"};
    {
        // Everything here is content: pieces of delimiters that never complete, and CRs that
        // a careless reader would take for the start of the real one.
        const QByteArray tricky = QByteArray("\r") + "\r\n" + "\r\n-" + "\r\n--" + "\r\n--" + b.chopped(1) + "x" + "--"
            + b + QByteArray("\0\xff", 2) + "\r\n--" + b.left(3) + "\r\r\n\r";
        QByteArray allBytes;
        for (int i = 0; i < 256; ++i)
            allBytes.append(char(i));
        const QByteArray body = "--" + b + "\r\nX: 1\r\n\r\n" + tricky + "\r\n--" + b + "\r\nX: 2\r\n\r\n" + allBytes
            + "\r\n--" + b + "--";
        QTest::newRow("binary content near the delimiter")
            << b << body << part({"x=1"}, tricky) + part({"x=2"}, allBytes) + Events {"form end"};
    }
    QTest::newRow("CR before the delimiter is content")
        << b << "--" + b + "\r\n\r\nabc\r\r\n--" + b + "--" << part({}, "abc\r") + Events {"form end"};
    QTest::newRow("preamble and epilogue") << b
                                           << "preamble with --" + b + " inside\r\n--" + b + "\r\nA: 1\r\n\r\nx\r\n--"
            + b + "--\r\nepilogue\r\n--" + b + "\r\nA: 2\r\n\r\ny"
                                           << part({"a=1"}, "x") + Events {"form end"};
    QTest::newRow("transport padding after delimiters")
        << b << "--" + b + " \t\r\nA: 1\r\n\r\nx\r\n--" + b + "\t\r\n\r\ny\r\n--" + b + "-- \r\n"
        << part({"a=1"}, "x") + part({}, "y") + Events {"form end"};
    QTest::newRow("header names lower-cased, values trimmed, order kept")
        << b << "--" + b + "\r\nX-B:   two  \r\nCONTENT-type:\tone\r\nX-b: three\r\n\r\nc\r\n--" + b + "--"
        << part({"x-b=two", "content-type=one", "x-b=three"}, "c") + Events {"form end"};
    QTest::newRow("folded header line") << b
                                        << "--" + b
            + "\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\nc\r\n--" + b
            + "--" << part({"content-disposition=form-data; name=\"a\""}, "c") + Events {"form end"};
    QTest::newRow("close delimiter only") << b << "--" + b + "--" << Events {"form end"};
    QTest::newRow("empty body") << b << QByteArray() << Events {kEndError};
    QTest::newRow("body ends inside a part")
        << b << "--" + b + "\r\nA: 1\r\n\r\nabc" << Events {"begin a=1;", "data:abc", kEndError};
    QTest::newRow("body ends after a delimiter") << b << "--" + b + "\r\nA: 1\r\n\r\nabc\r\n--" + b + "\r\n"
                                                 << part({"a=1"}, "abc") + Events {kEndError};
    QTest::newRow("body ends inside a head") << b << "--" + b + "\r\nA: 1\r\n" << Events {kEndError};
    QTest::newRow("head line without colon")
        << b << "--" + b + "\r\nno colon here\r\n\r\nx\r\n--" + b + "--" << Events {kHeadError};
    QTest::newRow("head name with a space")
        << b << "--" + b + "\r\nBad Name: v\r\n\r\nx\r\n--" + b + "--" << Events {kHeadError};
    QTest::newRow("head starting with a folded line")
        << b << "--" + b + "\r\n folded: v\r\n\r\nx\r\n--" + b + "--" << Events {kHeadError};
    QTest::newRow("bare CR inside a head line")
        << b << "--" + b + "\r\nA: 1\r2\r\n\r\nx\r\n--" + b + "--" << Events {kHeadError};
    QTest::newRow("boundary followed by other text") << b << "--" + b + "\r\n\r\nabc\r\n--" + b + "ogus\r\n"
                                                     << part({}, "abc") + Events {kDelimiterError};
    QTest::newRow("LF line endings are rejected") << b << "--" + b + "\nA: 1\n\nx\n--" + b + "--\n"
                                                  << Events {kDelimiterError};
    {
        // The head cap counts the header lines and the empty line that ends them.
        const QByteArray atCap = "X: " + QByteArray(MultipartReader::kMaxPartHeadBytes - 7, 'a');
        QTest::newRow("head at the size cap") << b << "--" + b + "\r\n" + atCap + "\r\n\r\nc\r\n--" + b + "--"
                                              << part({"x=" + atCap.mid(3)}, "c") + Events {"form end"};
        QTest::newRow("head over the size cap") << b << "--" + b + "\r\n" + atCap + "a\r\n\r\nc\r\n--" + b + "--"
                                                << Events {"error: multipart part head is larger than 16384 bytes"};
    }
    {
        QByteArray body;
        Events expected;
        for (int i = 0; i < MultipartReader::kMaxParts; ++i) {
            body += "--" + b + "\r\nN: " + QByteArray::number(i) + "\r\n\r\nc\r\n";
            expected += part({"n=" + QByteArray::number(i)}, "c");
        }
        QTest::newRow("as many parts as allowed") << b << body + "--" + b + "--" << expected + Events {"form end"};
        QTest::newRow("one part too many") << b << body + "--" + b + "\r\n\r\nc\r\n--" + b + "--"
                                           << expected + Events {"error: multipart form has more than 64 parts"};
    }
}

void TestMultipart::bodies()
{
    QFETCH(QByteArray, boundary);
    QFETCH(QByteArray, body);
    QFETCH(Events, expected);

    QCOMPARE(readPieces(boundary, {body}), expected);

    QList<QByteArrayView> bytes;
    for (qsizetype i = 0; i < body.size(); ++i)
        bytes << QByteArrayView(body).sliced(i, 1);
    QCOMPARE(readPieces(boundary, bytes), expected);

    for (qsizetype at = 0; at <= body.size(); ++at) {
        const QByteArrayView view(body);
        const Events got = readPieces(boundary, {view.first(at), view.sliced(at)});
        if (got != expected) {
            qWarning("body split at byte %lld", qlonglong(at));
            QCOMPARE(got, expected);
        }
    }
}

void TestMultipart::invalidBoundary_data()
{
    QTest::addColumn<QByteArray>("boundary");
    QTest::addColumn<QString>("error");
    QTest::newRow("empty") << QByteArray() << "multipart boundary is empty";
    QTest::newRow("71 characters") << QByteArray(71, 'b') << "multipart boundary is longer than 70 characters";
    QTest::newRow("70 characters") << QByteArray(70, 'b') << QString();
}

void TestMultipart::invalidBoundary()
{
    QFETCH(QByteArray, boundary);
    QFETCH(QString, error);

    MultipartReader reader(boundary);
    QCOMPARE(reader.hasError(), !error.isEmpty());
    QCOMPARE(reader.errorText(), error);
    reader.feed("--" + boundary + "\r\n\r\nc\r\n--" + boundary + "--");
    QCOMPARE(reader.isDone(), error.isEmpty());
    QCOMPARE(reader.errorText(), error);
}

void TestMultipart::stopFromCallback()
{
    MultipartReader reader(kBoundary);
    Recorder recorder;
    recorder.attach(reader);
    reader.onPartData = [&](QByteArrayView piece) {
        recorder.events << "data:" + piece.toByteArray();
        return false;
    };
    reader.feed("--" + kBoundary + "\r\n\r\nfirst");
    reader.feed("more\r\n--" + kBoundary + "--");
    reader.finish();
    QCOMPARE(recorder.events, (Events {"begin", "data:first", "error: stopped"}));
    QVERIFY(reader.hasError());
    QCOMPARE(reader.errorText(), QStringLiteral("stopped"));
    QCOMPARE(reader.bufferedBytes(), 0);
}

void TestMultipart::largePartStaysBounded()
{
    // Content full of delimiter beginnings, so that pieces keep ending in bytes that must be
    // held back; fed in chunks whose size shares no factor with the pattern's.
    const QByteArray boundary(MultipartReader::kMaxBoundaryLength, 'q');
    const QByteArray pattern = "data\r\n--" + boundary.left(41) + "\r\n-\r";
    QByteArray content;
    while (content.size() < 8 * 1024 * 1024)
        content += pattern;
    const QByteArray body = "--" + boundary + "\r\nA: 1\r\n\r\n" + content + "\r\n--" + boundary + "--";
    const qsizetype delimiterSize = 4 + boundary.size();

    MultipartReader reader(boundary);
    qsizetype received = 0;
    qsizetype copied = 0;
    qsizetype feeds = 0;
    bool contentMatches = true;
    QByteArrayView chunk;
    reader.onPartData = [&](QByteArrayView piece) {
        contentMatches = contentMatches && received + piece.size() <= content.size()
            && std::memcmp(content.constData() + received, piece.data(), size_t(piece.size())) == 0;
        received += piece.size();
        if (piece.data() < chunk.data() || piece.data() + piece.size() > chunk.data() + chunk.size())
            copied += piece.size();
        return true;
    };
    qsizetype maxBuffered = 0;
    for (qsizetype at = 0; at < body.size(); at += chunk.size()) {
        chunk = QByteArrayView(body).sliced(at, std::min<qsizetype>(65521, body.size() - at));
        reader.feed(chunk);
        ++feeds;
        if (reader.partCount() == 1) maxBuffered = std::max(maxBuffered, reader.bufferedBytes());
    }
    reader.finish();

    QVERIFY(reader.isDone());
    QVERIFY(contentMatches);
    QCOMPARE(received, content.size());
    QVERIFY2(maxBuffered < delimiterSize, qPrintable(QString::number(maxBuffered)));
    // Content is handed out as views into the fed bytes; only held-back tails are copies.
    QVERIFY2(copied <= feeds * delimiterSize, qPrintable(QString::number(copied)));
}

void TestMultipart::curlForm()
{
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty()) QSKIP("curl is not installed");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray fileBytes(300 * 1024, '\0');
    QRandomGenerator random(7);
    random.fillRange(reinterpret_cast<quint32 *>(fileBytes.data()), fileBytes.size() / 4);
    for (qsizetype at = 1000; at + 40 < fileBytes.size(); at += 7919)
        std::memcpy(fileBytes.data() + at, "\r\n------------------------\r\n--\r", 31);
    const QString filePath = dir.filePath(QStringLiteral("photo.bin"));
    {
        QFile file(filePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(fileBytes);
    }

    vantrel::test::FakePeer server("127.0.0.1", 0, [](const vantrel::test::FakeRequest &) {
        return vantrel::test::FakePeer::closing("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    QVERIFY(server.isListening());

    QProcess process;
    process.start(curl,
        {"-q", "-s", "-S", "--max-time", "20", "--noproxy", "*", "-H", "Expect:", "-F", "path=", "-F", "size=307200",
            "-F", "name=photo.bin", "-F", "file=@" + filePath,
            QStringLiteral("http://127.0.0.1:%1/.zephyrin/file_upload").arg(server.port())});
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 25000);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(server.requests.size(), 1);
    const QByteArray request = server.requests.first().head + "\r\n\r\n" + server.requests.first().body;

    const qsizetype headEnd = request.indexOf("\r\n\r\n");
    const QByteArray head = request.left(headEnd);
    const qsizetype typeAt = head.toLower().indexOf("\r\ncontent-type:");
    QVERIFY(typeAt >= 0);
    const qsizetype typeEnd = head.indexOf("\r\n", typeAt + 2);
    const QByteArray contentType = head.mid(typeAt + 15, typeEnd < 0 ? -1 : typeEnd - typeAt - 15).trimmed();
    const std::optional<QByteArray> boundary = vantrel::http::boundaryFromContentType(contentType);
    QVERIFY2(boundary.has_value(), contentType.constData());

    MultipartReader reader(*boundary);
    QList<MultipartReader::Part> parts;
    QList<QByteArray> contents;
    reader.onPartBegin = [&](const MultipartReader::Part &part) {
        parts << part;
        contents << QByteArray();
    };
    reader.onPartData = [&](QByteArrayView piece) {
        contents.back().append(piece);
        return true;
    };
    const QByteArrayView body = QByteArrayView(request).sliced(headEnd + 4);
    for (qsizetype at = 0; at < body.size(); at += 1000)
        reader.feed(body.sliced(at, std::min<qsizetype>(1000, body.size() - at)));
    reader.finish();

    QVERIFY2(reader.isDone(), qPrintable(reader.errorText()));
    QCOMPARE(parts.size(), 4);
    QCOMPARE(parts[0].header("content-disposition"), QByteArray("form-data; name=\"path\""));
    QCOMPARE(parts[1].header("content-disposition"), QByteArray("form-data; name=\"size\""));
    QCOMPARE(parts[2].header("content-disposition"), QByteArray("form-data; name=\"name\""));
    QVERIFY(parts[3].header("content-disposition").startsWith("form-data; name=\"file\""));
    const std::optional<ContentDisposition> disposition
        = parseContentDisposition(parts[3].header("content-disposition"));
    QVERIFY(disposition.has_value());
    QCOMPARE(disposition->name, QByteArray("file"));
    QCOMPARE(disposition->filename, QByteArray("photo.bin"));
    QCOMPARE(parts[3].header("content-type"), QByteArray("application/octet-stream"));
    QCOMPARE(contents[0], QByteArray());
    QCOMPARE(contents[1], QByteArray("307200"));
    QCOMPARE(contents[2], QByteArray("photo.bin"));
    QVERIFY(contents[3] == fileBytes);
}

void TestMultipart::boundaryFromContentType_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QByteArray>("boundary");
    QTest::newRow("as curl sends it") << QByteArray("multipart/form-data; boundary=" + kCurlBoundary) << true
                                      << kCurlBoundary;
    QTest::newRow("quoted with separators")
        << QByteArray("multipart/form-data; boundary=\"a b;c\"") << true << QByteArray("a b;c");
    QTest::newRow("quoted with escapes") << QByteArray(R"(multipart/form-data; boundary="a\"b\\c")") << true
                                         << QByteArray(R"(a"b\c)");
    QTest::newRow("names in any case") << QByteArray("Multipart/Form-Data; BOUNDARY=xyz") << true << QByteArray("xyz");
    QTest::newRow("after another parameter")
        << QByteArray("multipart/form-data;charset=utf-8 ;  boundary=q ;") << true << QByteArray("q");
    QTest::newRow("unquoted with '=' and '/'")
        << QByteArray("multipart/form-data; boundary=a=b/c") << true << QByteArray("a=b/c");
    QTest::newRow("empty value") << QByteArray("multipart/form-data; boundary=") << true << QByteArray("");
    QTest::newRow("absent") << QByteArray("multipart/form-data") << false << QByteArray();
    QTest::newRow("similar name") << QByteArray("multipart/form-data; boundaryx=1") << false << QByteArray();
    QTest::newRow("unterminated quote") << QByteArray("multipart/form-data; boundary=\"abc") << false << QByteArray();
    QTest::newRow("junk after quote") << QByteArray("multipart/form-data; boundary=\"abc\"def") << false
                                      << QByteArray();
    QTest::newRow("parameter without '='") << QByteArray("multipart/form-data; boundary") << false << QByteArray();
    QTest::newRow("empty") << QByteArray() << false << QByteArray();
}

void TestMultipart::boundaryFromContentType()
{
    QFETCH(QByteArray, contentType);
    QFETCH(bool, found);
    QFETCH(QByteArray, boundary);

    const std::optional<QByteArray> got = vantrel::http::boundaryFromContentType(contentType);
    QCOMPARE(got.has_value(), found);
    if (found) QCOMPARE(*got, boundary);
}

void TestMultipart::contentDisposition_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("hasFilename");
    QTest::addColumn<QByteArray>("filename");
    QTest::newRow("file part") << QByteArray(R"(form-data; name="file"; filename="a b;c.txt")") << true
                               << QByteArray("file") << true << QByteArray("a b;c.txt");
    QTest::newRow("escapes and UTF-8") << QByteArray("form-data; name=\"a\\\"b\"; filename=\"\xc3\xa9t\xc3\xa9.jpg\"")
                                       << true << QByteArray("a\"b") << true << QByteArray("\xc3\xa9t\xc3\xa9.jpg");
    QTest::newRow("unquoted, any case") << QByteArray("Form-Data; NAME=size") << true << QByteArray("size") << false
                                        << QByteArray();
    QTest::newRow("empty filename") << QByteArray(R"(form-data; name="f"; filename="")") << true << QByteArray("f")
                                    << true << QByteArray("");
    QTest::newRow("unterminated") << QByteArray(R"(form-data; name="f)") << false << QByteArray() << false
                                  << QByteArray();
    QTest::newRow("no type") << QByteArray(R"(; name="f")") << false << QByteArray() << false << QByteArray();
}

void TestMultipart::contentDisposition()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    QFETCH(QByteArray, name);
    QFETCH(bool, hasFilename);
    QFETCH(QByteArray, filename);

    const std::optional<ContentDisposition> got = parseContentDisposition(value);
    QCOMPARE(got.has_value(), valid);
    if (!valid) return;
    QCOMPARE(got->type, QByteArray("form-data"));
    QVERIFY(got->hasName);
    QCOMPARE(got->name, name);
    QCOMPARE(got->hasFilename, hasFilename);
    QCOMPARE(got->filename, filename);
}

QTEST_GUILESS_MAIN(TestMultipart)
#include "test_multipart.moc"
