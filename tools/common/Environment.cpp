/*
 * Turns one environment variable into a duration, with LogTask supplying the default, the parsing
 * rule and the upper limit quoted in the error.
 */
#include "tools/common/Environment.h"

#include <cstdlib>
#include <string>

#include "platform/logtask/LogTask.h"
#include "tools/common/Args.h"

namespace tools {

std::chrono::milliseconds PeriodUnitFromEnvironment() {
    const char* text = std::getenv(kPeriodUnitVariable);
    if (text == nullptr || *text == '\0') return std::chrono::milliseconds(LogTask::kDefaultPeriodUnitMs);
    long ms = 0;
    if (!LogTask::ParsePeriodUnitMs(text, ms)) {
        std::string shown;
        // Stops after 64 bytes, so a huge value cannot flood the one-line message.
        for (const char* p = text; *p != '\0' && shown.size() < 64; ++p) {
            // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, compare below
            // 0x20 and turn into '?'.
            const unsigned char c = static_cast<unsigned char>(*p);
            shown.push_back(c < 0x20 || c == 0x7f ? '?' : *p);
        }
        throw UsageError(std::string(kPeriodUnitVariable) + " must be a whole number of milliseconds from 1 to " +
                         std::to_string(LogTask::kMaxPeriodUnitMs) + " (digits only), got '" + shown + "'");
    }
    return std::chrono::milliseconds(ms);
}

}  // namespace tools
