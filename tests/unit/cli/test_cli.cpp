// The terminal peer's pieces that need no network: taking a typed line apart, and what a
// transfer's row says from its record and the queue's progress.

#include "cli/command_line.h"
#include "cli/transfer_view.h"

#include <QTest>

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
};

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

QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
