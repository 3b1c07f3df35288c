// The upload request: a file a peer sends into one of this device's folders, kept as a
// temporary until it is whole.

#include "http/multipart.h"
#include "core/share/index.h"
#include "core/share/settings.h"
#include "core/functions.h"
#include "core/global.h"
#include "core/peer/confined_path.h"
#include "core/peer/host_static.h"
#include "core/peer/request.h"
#include "core/peer/upload_temporary.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QStorageInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcHost)

namespace vantrel {

namespace {

// The text fields of the upload form (a path, a name, a number) are short; a peer may not make
// us hold more than this of any of them.
constexpr qsizetype kMaxFieldBytes = 64 * 1024;

const QString kUploadClue = QStringLiteral("host > Host.hostFileSystem() > FILE_UPLOAD_URL");

void replyFileExists(const http::ExchangePtr &exchange)
{
    reply::json(exchange, {{QStringLiteral("error"), QStringLiteral("file already exists")}});
}

// A write that found no room (ENOSPC, or a quota) is a full disk to the peer.
QFileDevice::FileError fileErrorOf(int error)
{
    return error == ENOSPC || error == EDQUOT ? QFileDevice::ResourceError : QFileDevice::WriteError;
}

// One incoming upload. The file is written to a temporary file beside the target and renamed
// to the target only once exactly the declared number of bytes arrived and the file closed
// cleanly, so a cut or broken upload never leaves a file that passes as complete. The target's
// folder is opened once, confined to the root, and held: the temporary is made, written and
// named in that very folder, whatever a link on the way to it is changed to meanwhile.
class Upload : public std::enable_shared_from_this<Upload>
{
public:
    explicit Upload(PeerRequest request)
        : m_request(std::move(request))
    {
    }

    void start();

private:
    enum class Field { None, Path, Size, Name, File, Other };

    void onPartBegin(const http::MultipartReader::Part &part);
    bool onPartData(QByteArrayView piece);
    void onPartEnd();
    void onBodyEnd(bool complete);
    bool beginFile();
    void finishFile();
    // Gives the temporary file the target's name and answers "file saved!", or the error.
    void place(std::unique_ptr<UploadTemporary> file);
    // Whether something (a file, a folder, a link) has the target's name in its folder now.
    bool nameTaken() const;
    // The temporary in the target's folder, or nothing with m_error set.
    std::unique_ptr<UploadTemporary> createTemporary();
    void reportProgress(int percent);
    // Logs the failure, drops the partial file and answers 200 with an empty body.
    void failUpload(const QString &message);
    // The file could not be written: logged, the partial file dropped, and answered with the
    // error reply (which names a full disk).
    void failSaving(QFileDevice::FileError error, const QString &text);
    void failSaving(int error) { failSaving(fileErrorOf(error), qt_error_string(error)); }
    void finishWith(const std::function<void(const http::ExchangePtr &)> &answer);

    PeerRequest m_request;
    std::unique_ptr<http::MultipartReader> m_reader;
    Field m_field = Field::None;
    QHash<Field, QByteArray> m_fields;
    QHash<Field, bool> m_seen;
    QString m_name, m_path;
    // The target's folder, held open, its real path and the target's name in it.
    std::shared_ptr<const UniqueFd> m_folder;
    QString m_folderPath, m_targetName;
    int m_folderError = ENOENT; // why there is no folder, when there is none
    qint64 m_size = 0;
    qint64 m_received = 0;
    int m_lastPercent = 0;
    std::unique_ptr<UploadTemporary> m_file;
    int m_error = 0; // what the last failed system call on the file said
    bool m_fileEnded = false;
    bool m_bodyEnded = false;
    bool m_answered = false;
    int m_parts = 0;
};

void Upload::start()
{
    const QByteArray contentType = m_request.exchange->head().header("content-type");
    const std::optional<QByteArray> boundary = http::boundaryFromContentType(contentType);
    if (!boundary) {
        failUpload(QStringLiteral("the upload is not a multipart form (content type \"%1\")")
                       .arg(QString::fromUtf8(contentType)));
        return;
    }
    m_reader = std::make_unique<http::MultipartReader>(*boundary);
    m_reader->onPartBegin = [this](const http::MultipartReader::Part &part) { onPartBegin(part); };
    m_reader->onPartData = [this](QByteArrayView piece) { return onPartData(piece); };
    m_reader->onPartEnd = [this] { onPartEnd(); };
    auto self = shared_from_this();
    m_request.exchange->streamBody(
        [self](QByteArrayView piece) {
            if (self->m_answered) return false;
            self->m_reader->feed(piece);
            return !self->m_answered && !self->m_reader->hasError();
        },
        [self](bool complete) { self->onBodyEnd(complete); });
}

static bool dispositionIs(const QByteArray &value, const char *name)
{
    return value.startsWith(QByteArray("form-data; name=\"") + name + '"');
}

void Upload::onPartBegin(const http::MultipartReader::Part &part)
{
    ++m_parts;
    const QByteArray disposition = part.header("content-disposition");
    m_field = Field::Other;
    // The first part of each name counts; later ones are read past.
    for (auto [field, name] : {std::pair {Field::File, "file"}, std::pair {Field::Name, "name"},
             std::pair {Field::Path, "path"}, std::pair {Field::Size, "size"}}) {
        if (dispositionIs(disposition, name) && !m_seen.value(field)) {
            m_field = field;
            m_seen[field] = true;
        }
    }
    if (m_field == Field::File && !beginFile()) m_field = Field::Other;
}

bool Upload::onPartData(QByteArrayView piece)
{
    if (m_answered) return false;
    if (m_field == Field::File) {
        if (!m_file) return false;
        if (m_received + piece.size() > m_size) {
            failUpload(QStringLiteral("more bytes arrived than the declared size of %1").arg(m_size));
            return false;
        }
        if (m_file->file().write(piece.data(), piece.size()) != piece.size()) {
            failSaving(m_file->file().error(), m_file->file().errorString());
            return false;
        }
        m_received += piece.size();
        // 100 is reported once the file is complete and in place, not when its last byte is
        // written, so the local list never counts a file that then fails.
        const int percent = m_size > 0 ? int(std::floor(double(m_received) * 100.0 / double(m_size))) : 100;
        if (percent != m_lastPercent && percent < 100) reportProgress(percent);
        return true;
    }
    if (m_field == Field::Path || m_field == Field::Size || m_field == Field::Name) {
        QByteArray &value = m_fields[m_field];
        if (value.size() + piece.size() > kMaxFieldBytes) {
            failUpload(QStringLiteral("an upload form field is too long"));
            return false;
        }
        value.append(piece.data(), piece.size());
    }
    return true;
}

void Upload::onPartEnd()
{
    if (m_field == Field::File) m_fileEnded = true;
    m_field = Field::None;
}

bool Upload::beginFile()
{
    if (!m_seen.value(Field::Name) || !m_seen.value(Field::Path) || !m_seen.value(Field::Size)) {
        failUpload(QStringLiteral("the file part came before the path, size and name parts"));
        return false;
    }
    m_name = QString::fromUtf8(m_fields.value(Field::Name));
    m_path = QString::fromUtf8(m_fields.value(Field::Path));
    bool ok = false;
    m_size = QString::fromUtf8(m_fields.value(Field::Size)).toLongLong(&ok);
    if (!ok || m_size < 0) m_size = 1;
    // The file goes into a real folder inside the root, and never through a link of its name.
    if (!isConfined(m_path) || !isConfined(m_name)) {
        finishWith([](const http::ExchangePtr &exchange) { reply::refuse(exchange); });
        return false;
    }
    ConfinedParent parent = openConfinedParent(m_path + QLatin1Char('/') + m_name);
    m_targetName = parent.name;
    if (parent.folder.outcome == ConfinedFile::Opened) {
        m_folderPath = parent.folder.realPath;
        m_folder = std::make_shared<const UniqueFd>(std::move(parent.folder.fd));
    } else if (parent.folder.outcome == ConfinedFile::Failed) {
        m_folderError = parent.folder.error;
    }
    struct stat info;
    const bool isLink = m_folder && !m_targetName.isEmpty()
        && ::fstatat(m_folder->get(), QFile::encodeName(m_targetName).constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISLNK(info.st_mode);
    // A name of an upload's temporary would be hidden from every peer, and taken for a leftover.
    if (parent.folder.outcome == ConfinedFile::Refused || isLink || isUploadTemporaryName(m_targetName)) {
        finishWith([](const http::ExchangePtr &exchange) { reply::refuse(exchange); });
        return false;
    }
    if (nameTaken()) {
        finishWith(replyFileExists);
        return false;
    }
    m_file = createTemporary();
    if (!m_file) {
        failSaving(m_error);
        return false;
    }
    return true;
}

bool Upload::nameTaken() const
{
    if (m_targetName.isEmpty()) return true; // the folder itself
    struct stat info;
    return m_folder
        && ::fstatat(m_folder->get(), QFile::encodeName(m_targetName).constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::unique_ptr<UploadTemporary> Upload::createTemporary()
{
    if (!m_folder) {
        m_error = m_folderError;
        return nullptr;
    }
    return UploadTemporary::create(m_folder, m_folderPath, m_targetName, &m_error);
}

void Upload::failSaving(QFileDevice::FileError error, const QString &text)
{
    if (m_answered) return;
    // The room left is measured before the partial file is dropped, which frees its space.
    const qint64 available = m_folderPath.isEmpty() ? -1 : QStorageInfo(m_folderPath).bytesAvailable();
    const QJsonObject answer = saveFailureReply(error, available, std::max<qint64>(1, m_size - m_received));
    m_file.reset(); // removes the partial file
    qCWarning(lcHost).noquote() << "upload failed:" << text;
    newError(QStringLiteral("error saving file: ") + text, QStringLiteral("File upload or save error"), kUploadClue);
    finishWith([answer](const http::ExchangePtr &exchange) { reply::json(exchange, answer); });
}

void Upload::reportProgress(int percent)
{
    m_lastPercent = percent;
    qCDebug(lcHost).noquote() << "progress: " + QString::number(percent);
    const Record peer = m_request.index->findPeer(m_request.requester);
    m_request.index->updateReceiveData(
        {
            {QStringLiteral("fileName"), m_name},
            {QStringLiteral("path"), m_path},
            {QStringLiteral("ipAddress"), m_request.requester},
            {QStringLiteral("deviceName"),
                peer ? peer->value(QStringLiteral("name")).toString() : QStringLiteral("unknown")},
        },
        percent);
}

void Upload::finishFile()
{
    if (m_received != m_size) {
        failUpload(QStringLiteral("the upload ended after %1 of %2 bytes").arg(m_received).arg(m_size));
        return;
    }
    QFile &file = m_file->file();
    if (!file.flush() || file.error() != QFileDevice::NoError) {
        const QString error = file.errorString();
        const QJsonObject answer = saveFailureReply(
            file.error(), QStorageInfo(m_folderPath).bytesAvailable(), std::max<qint64>(1, file.bytesToWrite()));
        m_file.reset();
        newError(error, QStringLiteral("error sending response and saving file"), kUploadClue);
        finishWith([answer](const http::ExchangePtr &exchange) { reply::json(exchange, answer); });
        return;
    }
    place(std::move(m_file));
}

void Upload::place(std::unique_ptr<UploadTemporary> file)
{
    // Named in the folder it was made in, never replacing: a file of that name that appeared
    // meanwhile is kept.
    const int error = file->placeAs(m_targetName);
    file.reset();
    if (error != 0) {
        const bool exists = error == EEXIST;
        if (!exists)
            newError(qt_error_string(error), QStringLiteral("error sending response and saving file"), kUploadClue);
        finishWith([exists](const http::ExchangePtr &exchange) {
            reply::json(exchange,
                {{QStringLiteral("error"),
                    exists ? QStringLiteral("file already exists") : QStringLiteral("error saving file")}});
        });
        return;
    }
    reportProgress(100);
    finishWith([](const http::ExchangePtr &exchange) {
        reply::json(exchange, {{QStringLiteral("success"), QStringLiteral("file saved!")}});
    });
}

void Upload::onBodyEnd(bool complete)
{
    m_bodyEnded = true;
    if (m_answered) return;
    if (!complete) {
        failUpload(QStringLiteral("the connection ended before the upload was complete"));
        return;
    }
    m_reader->finish();
    if (m_parts == 0) {
        finishWith([](const http::ExchangePtr &exchange) { reply::empty(exchange, 400); });
        return;
    }
    if (m_reader->hasError()) {
        failUpload(m_reader->errorText());
        return;
    }
    if (!m_seen.value(Field::File) || !m_seen.value(Field::Name) || !m_seen.value(Field::Path)
        || !m_seen.value(Field::Size)) {
        failUpload(QStringLiteral("the upload form lacks one of its path, size, name and file parts"));
        return;
    }
    if (!m_file || !m_fileEnded) {
        failUpload(QStringLiteral("the file part did not arrive"));
        return;
    }
    finishFile();
}

void Upload::failUpload(const QString &message)
{
    if (m_answered) return;
    m_file.reset(); // removes the partial file
    qCWarning(lcHost).noquote() << "upload failed:" << message;
    newError(message, QStringLiteral("File upload or save error"), kUploadClue);
    finishWith([](const http::ExchangePtr &exchange) { reply::empty(exchange, 200); });
}

void Upload::finishWith(const std::function<void(const http::ExchangePtr &)> &answer)
{
    if (m_answered) return;
    m_answered = true;
    m_file.reset();
    // The rest of an unread body cannot be told from a next request: the peer must not reuse
    // this connection.
    if (!m_bodyEnded) m_request.exchange->closeAfterReply();
    answer(m_request.exchange);
}

} // namespace

namespace handlers {

void upload(PeerRequest request)
{
    if (!isFromMember(request)) {
        reply::refuseStranger(request.exchange);
        return;
    }
    std::make_shared<Upload>(std::move(request))->start();
}

} // namespace handlers
} // namespace vantrel
