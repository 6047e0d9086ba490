// The configured database type, read once from the environment.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/frameutil/FrameDbType.h"
#include "platform/frameutil/FrameTrace.h"

namespace FrameUtil {

namespace {

DatebaseType ReadDbType() {
    const char* text = std::getenv("DBBACKUP_DB_TYPE");
    if (text == nullptr) return DBTYPE_EMBEDDED;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // An empty value stops at end == text and "2x" at *end, while " 2" passes because strtol skips
    // leading blanks.
    if (end == text || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        Trace("[FrameUtil::GetDbType] DBBACKUP_DB_TYPE %s is not a number; using 0.", text);
        return DBTYPE_EMBEDDED;
    }
    return static_cast<DatebaseType>(value);
}

}  // namespace

DatebaseType GetDbType() {
    // The first call reads the environment; later changes to it go unseen, and a bad value is
    // traced once.
    static const DatebaseType type = ReadDbType();
    return type;
}

}  // namespace FrameUtil
