#include "http/response.h"

#include <boost/beast/http/status.hpp>

namespace vantrel::http::response {

const QByteArray kDefaultContentType = QByteArrayLiteral("text/plain; charset=utf-8");
const QByteArray kContinue = QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n");

namespace {
bool isNamed(const QByteArray &name, const char *wanted)
{
    return name.compare(wanted, Qt::CaseInsensitive) == 0;
}
} // namespace

QByteArray reasonPhrase(int status)
{
    const auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return QByteArray(text.data(), qsizetype(text.size()));
}

QByteArray head(int status, const QList<std::pair<QByteArray, QByteArray>> &headers,
    std::optional<quint64> contentLength, bool close)
{
    QByteArray out;
    out.reserve(160 + headers.size() * 48);
    out += "HTTP/1.1 ";
    out += QByteArray::number(status);
    out += ' ';
    out += reasonPhrase(status);
    out += "\r\n";
    bool hasType = false;
    for (const auto &[name, value] : headers) {
        if (isNamed(name, "content-length") || isNamed(name, "connection")) continue;
        // A line break in a field would let a caller's text start a header or a reply of its own.
        if (name.contains('\r') || name.contains('\n') || value.contains('\r') || value.contains('\n')) continue;
        hasType = hasType || isNamed(name, "content-type");
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (!hasType && status >= 200) out += "Content-Type: " + kDefaultContentType + "\r\n";
    if (contentLength) out += "Content-Length: " + QByteArray::number(*contentLength) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

QByteArray errorBody(int status)
{
    return reasonPhrase(status) + '\n';
}

} // namespace vantrel::http::response
