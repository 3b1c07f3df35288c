#pragma once

#include "platform/platform.h"
#include "../unit/test_limits.h"
#include "core/share/index.h"
#include "core/share/settings.h"
#include "fake_peer.h"
#include "app/state/app_context.h"
#include "core/global.h"
#include "core/peer/host.h"
#include "core/peer/server.h"
#include "core/peer/peer_security.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QTemporaryDir>

#include <memory>

namespace vantrel::test {

// What the home screen's suites steer: a real server of ours that serves a small tree, a
// scripted foreign peer for the answers our server never gives (each on its own loopback
// address), and the share group. 127.0.0.1 joins the group too: the requests of the panes come from there, and
// our server answers members only.
class HomeFake : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString root READ root CONSTANT)
    Q_PROPERTY(QString server READ server CONSTANT)
    Q_PROPERTY(QString scripted READ scripted CONSTANT)
    Q_PROPERTY(int scriptedRequests READ scriptedRequests)
    Q_PROPERTY(QString lastScriptedPath READ lastScriptedPath)
    Q_PROPERTY(QString lastScriptedBody READ lastScriptedBody)

public:
    // Each suite takes its own pair of addresses, as suites run side by side.
    HomeFake(const QString &server, const QString &scripted, QObject *parent = nullptr)
        : QObject(parent)
        , m_serverAddress(server)
        , m_scriptedAddress(scripted)
    {
        m_scripted = std::make_unique<FakePeer>(
            scripted, 5051, [this](const FakeRequest &request) { return answer(request); });
    }

    QString root() const { return m_root.path(); }
    QString server() const { return m_serverAddress; }
    QString scripted() const { return m_scriptedAddress; }
    int scriptedRequests() const { return m_scripted ? int(m_scripted->requests.size()) : 0; }
    QString lastScriptedPath() const
    {
        return scriptedRequests() ? QString::fromUtf8(m_scripted->requests.last().path) : QString();
    }
    QString lastScriptedBody() const
    {
        return scriptedRequests() ? QString::fromUtf8(m_scripted->requests.last().body) : QString();
    }

    // Serves a fresh copy of the tree: folders docs (a.txt, b.txt) and photos, and the files
    // movie.mp4, notes, readme.pdf, song.mp3.
    Q_INVOKABLE bool startServer()
    {
        QDir(m_root.path()).removeRecursively();
        QDir().mkpath(m_root.path() + QStringLiteral("/docs"));
        QDir().mkpath(m_root.path() + QStringLiteral("/photos"));
        for (const char *name : {"docs/a.txt", "docs/b.txt", "movie.mp4", "notes", "readme.pdf", "song.mp3"})
            write(QString::fromLatin1(name), QByteArray("bytes of ") + name);
        deviceData.rootPath = m_root.path();
        // The requests of the panes name this device by the address they come from.
        deviceData.ipAddress = QStringLiteral("127.0.0.1");
        AppContext::current()->settingsProvider()->setAllowDeletion(true);
        if (m_server && m_server->isListening()) return true;
        m_server = std::make_unique<HostServer>();
        return m_server->listen(QHostAddress(m_serverAddress), Host::kPort);
    }

    Q_INVOKABLE void write(const QString &relative, const QByteArray &bytes)
    {
        QFile file(m_root.path() + QLatin1Char('/') + relative);
        if (file.open(QIODevice::WriteOnly)) file.write(bytes);
    }

    Q_INVOKABLE bool exists(const QString &relative) const
    {
        return QFileInfo::exists(m_root.path() + QLatin1Char('/') + relative);
    }

    // What the scripted peer answers from now on: "directory" (one folder "docs" and one
    // file "x.txt"), "accessDenied", "error", "notJson", "404" or "silent" (never answers);
    // a new-folder word ("created", "exists") or "deleted" and "refused" for the delete.
    Q_INVOKABLE void script(const QString &mode) { m_mode = mode; }

    Q_INVOKABLE void join(const QString &name, const QString &ipAddress, bool allowDelete)
    {
        index()->addToShareGroup(name, ipAddress, allowDelete);
    }

    // The share group as most suites want it: ourselves, then the given peer as current.
    Q_INVOKABLE void joinPeer(const QString &name, const QString &ipAddress, bool allowDelete)
    {
        index()->endShare();
        join(QStringLiteral("loop"), QStringLiteral("127.0.0.1"), true);
        join(name, ipAddress, allowDelete);
    }

    // Records a pairing with the peer at `ipAddress` as a TLS pairing would (the pin of a
    // certificate whose digest is `fingerprint`, 64 hex digits), or as a plain one for "".
    // The started core's identity makes the security code.
    Q_INVOKABLE bool pin(const QString &ipAddress, const QString &fingerprint)
    {
        const auto digest = parseFingerprint(fingerprint);
        return index()->pinPeer(ipAddress, digest ? std::optional(SecureOffer {kSecurePort, *digest}) : std::nullopt);
    }

    Q_INVOKABLE void endShare() { index()->endShare(); }
    Q_INVOKABLE void setRequestTimeLimitMs(int ms) { vantrel::test::changeLimits([&](vantrel::Limits &l) { l.requests.request = std::chrono::milliseconds(ms); }); }
    Q_INVOKABLE void finishUploadInto(const QString &path)
    {
        struct Access : IndexProvider
        {
            using IndexProvider::notify;
            using IndexProvider::setUpdatedPath;
        };
        (index()->*(&Access::setUpdatedPath))(path);
        (index()->*(&Access::notify))();
    }
    Q_INVOKABLE void addClipboard(const QString &from, const QString &text) { index()->addClipboardData(from, text); }
    Q_INVOKABLE bool connectedFlag() const { return index()->isConnected(); }
    Q_INVOKABLE QVariant updatedPath() const { return index()->updatedPathValue(); }
    Q_INVOKABLE int downloadCount() const { return int(index()->downloads().size()); }
    Q_INVOKABLE QString downloadData(int i) const
    {
        return index()->downloads().value(i) ? index()->downloads()[i]->value(QStringLiteral("data")).toString()
                                             : QString();
    }
    Q_INVOKABLE QString clipboardText() const { return Platform::instance().clipboardText(); }

private:
    static IndexProvider *index() { return AppContext::current()->indexProvider(); }

    FakePeer::Answer answer(const FakeRequest &request) const
    {
        auto reply = [](const QJsonObject &object) {
            return FakePeer::reply(
                200, QJsonDocument(object).toJson(QJsonDocument::Compact), "Content-Type: application/json\r\n");
        };
        auto json = [reply](const QJsonObject &object) { return FakePeer::once(reply(object)); };
        const QString &m = m_mode;
        // The folder "slow" answers a byte every 5 ms, so a later request overtakes it.
        if (request.path == "/slow") {
            return FakePeer::once(reply({{QStringLiteral("status"), QStringLiteral("directory")},
                                      {QStringLiteral("data"),
                                          QJsonArray {QJsonObject {{QStringLiteral("isFile"), true},
                                              {QStringLiteral("data"), QStringLiteral("slow.txt")}}}}}),
                true, 5);
        }
        if (m == QLatin1String("directory"))
            return json({{QStringLiteral("status"), QStringLiteral("directory")},
                {QStringLiteral("data"),
                    QJsonArray {QJsonObject {{QStringLiteral("isFile"), false},
                                    {QStringLiteral("data"), QStringLiteral("docs")}},
                        QJsonObject {
                            {QStringLiteral("isFile"), true}, {QStringLiteral("data"), QStringLiteral("x.txt")}}}}});
        if (m == QLatin1String("accessDenied") || m == QLatin1String("error"))
            return json({{QStringLiteral("status"), m}});
        if (m == QLatin1String("notJson")) return FakePeer::once(FakePeer::reply(200, "<html>hello</html>"));
        if (m == QLatin1String("404")) return FakePeer::once(FakePeer::reply(404, ""));
        if (m == QLatin1String("created") || m == QLatin1String("exists"))
            return json({{QStringLiteral("message"), m}});
        if (m == QLatin1String("deleted")) return json({{QStringLiteral("success"), QStringLiteral("deleted 1 file")}});
        if (m == QLatin1String("refused")) return json({{QStringLiteral("error"), QStringLiteral("not allowed")}});
        return FakePeer::once({}, false); // "silent"
    }

    QString m_serverAddress;
    QString m_scriptedAddress;
    QTemporaryDir m_root;
    std::unique_ptr<HostServer> m_server;
    std::unique_ptr<FakePeer> m_scripted;
    QString m_mode = QStringLiteral("directory");
};

} // namespace vantrel::test
