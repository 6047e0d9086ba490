#pragma once
// Command-line options of the example host and the controller: "--name
// value" pairs and "--flag" switches, checked against the options a program
// knows. Values are kept in the order given, so an option may repeat.
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools {

// A command line that does not fit; the text is meant for the user.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Args {
public:
    // valued: options that take a value; switches: options that take none.
    // Throws UsageError for an unknown option, a missing value or a stray
    // argument.
    Args(const std::vector<std::string>& argv, const std::set<std::string>& valued,
         const std::set<std::string>& switches);

    bool Has(const std::string& name) const;
    // The last value given; throws UsageError when the option is missing.
    std::string Required(const std::string& name) const;
    std::string Value(const std::string& name, const std::string& fallback) const;
    std::vector<std::string> All(const std::string& name) const;
    // An integer within [low, high]; throws UsageError otherwise.
    std::int64_t Int(const std::string& name, std::int64_t fallback, std::int64_t low,
                     std::int64_t high) const;

private:
    std::map<std::string, std::vector<std::string>> m_values;
    std::set<std::string> m_switches;
};

// Parses a whole decimal integer within [low, high]; throws UsageError naming
// what with the offending text.
std::int64_t ParseInt(const std::string& text, const std::string& what, std::int64_t low, std::int64_t high);

}  // namespace tools
