#pragma once

#include <QLoggingCategory>

namespace vantrel::http {
// Everything a peer causes at this layer (malformed requests, time-outs, lost connections).
Q_DECLARE_LOGGING_CATEGORY(lcHttp)
} // namespace vantrel::http
