#include "utils/host/reply_limits.h"

namespace vantrel {

// Every element or member after the first of a container follows a comma, and the first
// comes with the container's opening bracket: values = 1 + commas + containers (an empty
// container counts one too many, which a cap can afford).
qsizetype countJsonValues(QByteArrayView json, qsizetype limit)
{
    qsizetype count = 1;
    bool inString = false;
    bool escaped = false;
    for (const char c : json) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == ',' || c == '[' || c == '{') {
            if (++count > limit) break;
        }
    }
    return count;
}

} // namespace vantrel
