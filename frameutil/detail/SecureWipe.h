#pragma once
// Overwriting secrets before their storage is released.
#include <cstddef>
#include <string>

namespace FrameUtil {
namespace detail {

// Overwrites the length bytes at data with 0xCC. The writes go through a
// volatile pointer and are followed by a compiler barrier, so they are not
// removed as dead stores even when the storage is freed right after.
inline void WipeBytes(char* data, std::size_t length) noexcept {
    volatile char* p = data;
    for (std::size_t i = 0; i < length; ++i) p[i] = static_cast<char>(0xCC);
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

// Overwrites every character of the text, first to last, with 0xCC; the
// length stays, the terminating null is not touched, and an empty text is
// left alone. Whatever the overwrite raises is dropped: the callers are
// destructors and replacements of stored passwords, which must go on.
inline void WipeText(std::string& text) noexcept {
    try {
        if (!text.empty()) WipeBytes(&text[0], text.size());
    } catch (...) {
    }
}

}  // namespace detail
}  // namespace FrameUtil
