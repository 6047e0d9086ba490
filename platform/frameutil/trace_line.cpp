// The prefix of every trace line.
#include "platform/frameutil/detail/TraceLine.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

namespace FrameUtil {
namespace detail {

namespace {

// What every line of one thread shares, kept per thread so that a line costs
// a clock read, six digits and a few copies: the thread id in decimal, and
// the date and time of the last whole second a line of the thread was
// stamped with. Trivially destructible, so no thread-exit work is
// registered.
struct PrefixCache {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    char dateTime[48] = {};  // "2026-12-23T00:01:25"
    std::size_t dateTimeLength = 0;
    char threadId[24] = {};
    std::size_t threadIdLength = 0;
};
thread_local PrefixCache t_prefix;

}  // namespace

// "2026-12-23T00:01:25.123456Z TRACE 140234567 ": UTC time, kind, thread id.
std::size_t FormatPrefix(char (&out)[kPrefixCapacity], TraceKind kind) noexcept {
    PrefixCache& cache = t_prefix;
    if (cache.threadIdLength == 0) {
        const auto id = std::to_chars(std::begin(cache.threadId), std::end(cache.threadId),
                                      static_cast<unsigned long>(::pthread_self()));
        cache.threadIdLength = static_cast<std::size_t>(id.ptr - cache.threadId);
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != cache.second) {
        tm utc{};
        ::gmtime_r(&now.tv_sec, &utc);
        const int n = std::snprintf(cache.dateTime, sizeof cache.dateTime, "%04d-%02d-%02dT%02d:%02d:%02d",
                                    utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                    utc.tm_sec);
        cache.dateTimeLength = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof cache.dateTime - 1);
        cache.second = now.tv_sec;
    }

    static constexpr char kTrace[] = "Z TRACE ";
    static constexpr char kInfo[] = "Z INFO ";
    const char* const kindText = kind == TraceKind::Info ? kInfo : kTrace;
    const std::size_t kindLength = kind == TraceKind::Info ? sizeof kInfo - 1 : sizeof kTrace - 1;
    static_assert(sizeof PrefixCache::dateTime + 8 + sizeof kTrace + sizeof PrefixCache::threadId < kPrefixCapacity,
                  "the prefix buffer holds every prefix");

    char* p = out;
    std::memcpy(p, cache.dateTime, cache.dateTimeLength);
    p += cache.dateTimeLength;
    *p++ = '.';
    long micros = static_cast<long>(now.tv_nsec / 1000);
    for (int i = 5; i >= 0; --i) {
        p[i] = static_cast<char>('0' + micros % 10);
        micros /= 10;
    }
    p += 6;
    std::memcpy(p, kindText, kindLength);
    p += kindLength;
    std::memcpy(p, cache.threadId, cache.threadIdLength);
    p += cache.threadIdLength;
    *p++ = ' ';
    return static_cast<std::size_t>(p - out);
}

}  // namespace detail
}  // namespace FrameUtil
