#pragma once
// Plain text matching for the programs' reports and traces (no std::regex:
// its headers trip GCC's uninitialised-use warnings in sanitizer builds).
#include <cctype>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

// The first line of text that starts with prefix, or empty.
inline std::string LineStartingWith(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return line;
    }
    return std::string();
}

// The whitespace-separated words of a line.
inline std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// Whether the words of line are these, where "*" stands for any one word.
inline bool WordsAre(const std::string& line, const std::vector<std::string>& expected) {
    const std::vector<std::string> words = Words(line);
    if (words.size() != expected.size()) return false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (expected[i] != "*" && expected[i] != words[i]) return false;
    }
    return true;
}

// The decimal number right after the first occurrence of prefix, or -1.
inline std::int64_t NumberAfter(const std::string& text, const std::string& prefix) {
    const std::size_t at = text.find(prefix);
    if (at == std::string::npos) return -1;
    std::size_t i = at + prefix.size();
    std::int64_t value = -1;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
        value = (value < 0 ? 0 : value * 10) + (text[i] - '0');
        ++i;
    }
    return value;
}

}  // namespace e2e
