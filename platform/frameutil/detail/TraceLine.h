#pragma once
// What every trace line starts with, and the sizes lines are formatted in.
#include <cstddef>

#include "platform/frameutil/TraceSink.h"

namespace FrameUtil {
namespace detail {

// Lines up to this length (without the terminating NUL) are formatted on the
// stack; longer ones are formatted again into a buffer of their exact size.
constexpr std::size_t kStackLine = 512;
// Room for "YYYY-MM-DDThh:mm:ss.uuuuuuZ TRACE <thread id> " with any values.
constexpr std::size_t kPrefixCapacity = 128;

// Writes "2026-12-23T00:01:25.123456Z TRACE 140234567 " (UTC time, kind,
// thread id) to out and returns its length. Any thread; nothing is locked.
std::size_t FormatPrefix(char (&out)[kPrefixCapacity], TraceKind kind) noexcept;

}  // namespace detail
}  // namespace FrameUtil
