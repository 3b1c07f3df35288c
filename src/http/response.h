#pragma once

#include <QByteArray>
#include <QList>
#include <optional>
#include <utility>

namespace vantrel::http {

// Writing reply heads, and the short replies this layer sends by itself (400, 413, 431, ...).
namespace response {

// "text/plain; charset=utf-8": the content type of every reply whose handler sets none.
extern const QByteArray kDefaultContentType;

// The standard reason phrase of a status code ("Not Found"), or "Unknown".
QByteArray reasonPhrase(int status);

// A complete HTTP/1.1 reply head, ending in the empty line. Fields named Content-Length or
// Connection in headers are ignored: this function writes those itself (contentLength absent
// means none, as for 1xx and 204). A Content-Type is added when headers name none. Fields with a
// line break in name or value are dropped.
QByteArray head(int status, const QList<std::pair<QByteArray, QByteArray>> &headers,
    std::optional<quint64> contentLength, bool close);

// The plain-text body of an error this layer answers by itself: the reason phrase and a newline.
QByteArray errorBody(int status);

// The interim reply to "Expect: 100-continue" (RFC 9110 section 10.1.1).
extern const QByteArray kContinue;

} // namespace response
} // namespace vantrel::http
