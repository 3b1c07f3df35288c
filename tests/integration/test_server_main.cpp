// A server of ours for foreign clients (curl, Python) and the benchmarks:
//   vantrel_test_server ADDRESS ROOT [PEER...]
// serves ROOT on ADDRESS:5051 with deletion allowed, every PEER already in the share group,
// prints "ready" once listening, and runs until killed or until its standard input closes.
// VANTREL_TEST_PRIVATE_FOLDER, when set, is the app's own folder (where the record of uploads
// under way is kept), so a test can look at what a killed server left.

#include "peer_fixture.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: vantrel_test_server ADDRESS ROOT [PEER...]\n");
        return 2;
    }
    PeerFixture peer(args[1]);
    vantrel::deviceData.rootPath = args[2];
    if (const QString folder = qEnvironmentVariable("VANTREL_TEST_PRIVATE_FOLDER"); !folder.isEmpty())
        vantrel::deviceData.privateFolder = folder;
    peer.settings()->setAllowDeletion(true);
    for (const QString &address : args.mid(3))
        peer.index()->addToShareGroup(QStringLiteral("Peer ") + address, address, true);
    if (!vantrel::deviceData.server) {
        std::fprintf(stderr, "cannot listen on %s:5051\n", qPrintable(args[1]));
        return 1;
    }
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) app.quit();
    });
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
