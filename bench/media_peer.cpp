// The media path the app hands its player for a file of a pinned peer, in a process of the core
// library, for the benchmarks. It starts the core as the terminal peer does (settings box and
// identity in its own data folder), knows one peer by its address and pinned certificate, and
// prints the URL peerFileUrl gives for one of that peer's files; then it keeps that path open
// until standard input ends. It pairs with nothing and serves nothing of its own: the benchmark
// gives it the key pair of a terminal peer already paired with that peer (copied into its data
// folder) and that peer's certificate file, so the peer takes it for the device it paired with.
//
//   vantrel_media_peer ADDRESS CERTIFICATE_FILE PATH
//
// Prints {"event": "ready", "url": URL} once the URL is made, {"event": "bye"} at the end of
// input, {"event": "error", "message": ...} (exit status 1) when it cannot.

#include "platform/desktop_platform.h"
#include "core/share/index.h"
#include "app/state/app_context.h"
#include "core/global.h"
#include "app/state/open_file.h"
#include "core/peer/peer_security.h"
#include "core/startup.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

using namespace vantrel;

namespace {

void emitEvent(const QJsonObject &event)
{
    const QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

int failWith(const QString &message)
{
    emitEvent({{QStringLiteral("event"), QStringLiteral("error")}, {QStringLiteral("message"), message}});
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The terminal peer's name: its data folder layout, where the copied key pair waits.
    QCoreApplication::setApplicationName(QStringLiteral("Vantrel"));
    if (argc != 4) {
        std::fprintf(stderr, "usage: vantrel_media_peer ADDRESS CERTIFICATE_FILE PATH\n");
        return 2;
    }
    const QString address = QString::fromLocal8Bit(argv[1]);
    if (QHostAddress(address).isNull()) return failWith(QStringLiteral("not an address: ") + address);
    // A certificate file of ours is well under 1 KiB; a larger one is not one.
    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024)
        return failWith(QStringLiteral("cannot read the certificate ") + file.fileName());
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.size() != 1) return failWith(QStringLiteral("no one certificate in ") + file.fileName());

    Platform::registerInstance(std::make_unique<DesktopPlatform>());
    StartFailure failure = StartFailure::None;
    QString error;
    StartedCore core = startCore(Platform::instance(), &failure, &error);
    if (!core.core) return failWith(QStringLiteral("cannot start the core: ") + error);

    // The peer as a pairing would have left it: in the share group, its certificate pinned.
    SecureOffer pin;
    pin.port = kSecurePort;
    pin.digest = certificateDigest(certificates.first());
    IndexProvider *index = core.core->indexProvider();
    index->addToShareGroup(QStringLiteral("Bench peer"), address, false);
    index->pinPeer(address, pin);

    const QString url = peerFileUrl(address, QString::fromLocal8Bit(argv[3]));
    // For a pinned peer the player never gets the peer's own (plain) address.
    if (url.isEmpty() || QUrl(url).host() == address)
        return failWith(QStringLiteral("no local media path for the pinned peer: \"") + url + QLatin1Char('"'));
    emitEvent({{QStringLiteral("event"), QStringLiteral("ready")}, {QStringLiteral("url"), url}});

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&app, &input] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) return;
        input.setEnabled(false);
        emitEvent({{QStringLiteral("event"), QStringLiteral("bye")}});
        app.exit(0);
    });
    return app.exec();
}
