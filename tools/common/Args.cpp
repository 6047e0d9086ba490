#include "tools/common/Args.h"

#include <cerrno>
#include <cstdlib>

namespace tools {

Args::Args(const std::vector<std::string>& argv, const std::set<std::string>& valued,
           const std::set<std::string>& switches) {
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (arg.rfind("--", 0) != 0) throw UsageError("unexpected argument: " + arg);
        const std::string name = arg.substr(2);
        if (switches.count(name) != 0) {
            m_switches.insert(name);
        } else if (valued.count(name) != 0) {
            if (i + 1 >= argv.size()) throw UsageError("option " + arg + " needs a value");
            m_values[name].push_back(argv[++i]);
        } else {
            throw UsageError("unknown option: " + arg);
        }
    }
}

bool Args::Has(const std::string& name) const {
    return m_switches.count(name) != 0 || m_values.count(name) != 0;
}

std::string Args::Required(const std::string& name) const {
    auto it = m_values.find(name);
    if (it == m_values.end()) throw UsageError("option --" + name + " is required");
    return it->second.back();
}

std::string Args::Value(const std::string& name, const std::string& fallback) const {
    auto it = m_values.find(name);
    return it == m_values.end() ? fallback : it->second.back();
}

std::vector<std::string> Args::All(const std::string& name) const {
    auto it = m_values.find(name);
    return it == m_values.end() ? std::vector<std::string>() : it->second;
}

std::int64_t Args::Int(const std::string& name, std::int64_t fallback, std::int64_t low,
                       std::int64_t high) const {
    auto it = m_values.find(name);
    if (it == m_values.end()) return fallback;
    return ParseInt(it->second.back(), "--" + name, low, high);
}

std::int64_t ParseInt(const std::string& text, const std::string& what, std::int64_t low, std::int64_t high) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || value < low || value > high) {
        throw UsageError(what + " must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", got '" + text + "'");
    }
    return value;
}

}  // namespace tools
