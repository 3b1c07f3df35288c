#include "http/log.h"

namespace vantrel::http {
Q_LOGGING_CATEGORY(lcHttp, "vantrel.http")
} // namespace vantrel::http
