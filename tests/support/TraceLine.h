#pragma once
// A trace line as the file sink writes it, taken apart without std::regex
// (its headers trip GCC's uninitialised-use warnings in sanitizer builds):
// "2026-12-23T00:01:25.123456Z TRACE 140234567 text".
#include <cctype>
#include <cstddef>
#include <string>

namespace testsupport {

// True when line is decorated as the file sink decorates it; then kind is
// "TRACE" or "INFO" and text what follows the thread id.
inline bool SplitTraceLine(const std::string& line, std::string& kind, std::string& text) {
    static const char kTime[] = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    const std::size_t timeLength = sizeof kTime - 1;
    if (line.size() < timeLength) return false;
    for (std::size_t i = 0; i < timeLength; ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (kTime[i] == 'd' ? !digit : line[i] != kTime[i]) return false;
    }
    const std::size_t kindEnd = line.find(' ', timeLength);
    if (kindEnd == std::string::npos) return false;
    kind = line.substr(timeLength, kindEnd - timeLength);
    if (kind != "TRACE" && kind != "INFO") return false;
    std::size_t p = kindEnd + 1;
    const std::size_t idStart = p;
    while (p < line.size() && std::isdigit(static_cast<unsigned char>(line[p])) != 0) ++p;
    if (p == idStart || p >= line.size() || line[p] != ' ') return false;
    text = line.substr(p + 1);
    return true;
}

}  // namespace testsupport
