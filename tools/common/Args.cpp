#include "tools/common/Args.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "tools/common/Version.h"

namespace tools {

namespace {

// getopt_long's value for option i of the table; above every char value.
constexpr int kLongBase = 1000;

const OptionDef kHelp{"help", 'h', "", "show this help and exit"};
const OptionDef kVersion{"version", 'V', "", "show the versions of the tool and the library"};

std::string Dashed(const OptionDef& option) {
    return "--" + option.name;
}

// One entry of a list: its help text starts in one column, and a long left
// part gets a line of its own.
void WriteEntry(std::ostringstream& out, const std::string& left, const std::string& help) {
    constexpr std::size_t kHelpColumn = 30;
    if (left.size() + 2 > kHelpColumn) {
        out << left << "\n" << std::string(kHelpColumn, ' ') << help << "\n";
    } else {
        out << left << std::string(kHelpColumn - left.size(), ' ') << help << "\n";
    }
}

// "unknown option --bogus", "ambiguous option --s (--socket, --stubborn)".
std::string UnknownLongOption(const std::vector<OptionDef>& options, const std::string& token) {
    std::string name = token.substr(0, token.find('='));
    const std::string prefix = name.substr(name.rfind("--", 0) == 0 ? 2 : 0);
    std::vector<std::string> matches;
    for (const OptionDef& option : options) {
        if (!prefix.empty() && option.name.compare(0, prefix.size(), prefix) == 0) matches.push_back(Dashed(option));
    }
    if (matches.size() > 1) {
        std::string list;
        for (const std::string& match : matches) list += (list.empty() ? "" : ", ") + match;
        return "ambiguous option " + name + " (" + list + ")";
    }
    return "unknown option " + name;
}

// Options whose value is a number: a value such as "-1" is refused by the
// number's own range check, which says more than "looks like an option".
bool TakesNumber(const OptionDef& option) {
    return option.valueName == "N" || option.valueName == "SECONDS" || option.valueName == "UID";
}

// The options a command line may hold: the command's, then help and version
// when they are built in.
std::vector<OptionDef> KnownOptions(const CommandDef& def, bool builtins) {
    std::vector<OptionDef> options = def.options;
    if (builtins) {
        options.push_back(kHelp);
        options.push_back(kVersion);
    }
    return options;
}

// getopt_long's picture of the options: the short ones as one string, the
// long ones as a table whose names point into the options (which outlive
// it). Option i is returned as kLongBase + i, or as its short name.
class GetoptTable {
public:
    explicit GetoptTable(const std::vector<OptionDef>& options) {
        for (std::size_t i = 0; i < options.size(); ++i) {
            const OptionDef& entry = options[i];
            const bool valued = !entry.valueName.empty();
            m_long.push_back(option{entry.name.c_str(), valued ? required_argument : no_argument, nullptr,
                                    kLongBase + static_cast<int>(i)});
            if (entry.shortName != 0) {
                m_short += entry.shortName;
                if (valued) m_short += ':';
            }
        }
        m_long.push_back(option{nullptr, 0, nullptr, 0});
    }
    const char* ShortOptions() const { return m_short.c_str(); }
    const option* LongOptions() const { return m_long.data(); }

private:
    // "-" first: positional arguments come back in order as value 1, whatever
    // POSIXLY_CORRECT says; ":" next: a missing value is told apart from an
    // unknown option.
    std::string m_short = "-:";
    std::vector<option> m_long;
};

// The command line as getopt_long wants it: a program name first, writable
// strings, a null pointer last. Neither copied nor moved, so that the
// pointers into its strings stay valid.
class GetoptArgv {
public:
    GetoptArgv(const std::string& name, const std::vector<std::string>& argv) {
        m_storage.reserve(argv.size() + 1);
        m_storage.push_back(name);
        m_storage.insert(m_storage.end(), argv.begin(), argv.end());
        for (std::string& arg : m_storage) m_raw.push_back(&arg[0]);
        m_raw.push_back(nullptr);
    }
    GetoptArgv(const GetoptArgv&) = delete;
    GetoptArgv& operator=(const GetoptArgv&) = delete;

    int Count() const { return static_cast<int>(m_storage.size()); }
    char** Data() { return m_raw.data(); }
    char* At(int i) const { return m_raw[static_cast<std::size_t>(i)]; }

private:
    std::vector<std::string> m_storage;
    std::vector<char*> m_raw;
};

// The option of a getopt_long value, or -1.
int IndexOf(const std::vector<OptionDef>& options, int value) {
    if (value >= kLongBase) return value - kLongBase < static_cast<int>(options.size()) ? value - kLongBase : -1;
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i].shortName != 0 && options[i].shortName == value) return static_cast<int>(i);
    }
    return -1;
}

// The option as the user wrote it: "--name" for a long one, "-x" else.
std::string NameOf(const std::vector<OptionDef>& options, int index, int value) {
    if (index >= 0 && value >= kLongBase) return Dashed(options[static_cast<std::size_t>(index)]);
    return std::string("-") + static_cast<char>(value);
}

// What getopt_long's '?' (unknown option, or a value given to a switch) or
// ':' (missing value) means, in words; token is the argument it stopped at.
std::string GetoptError(const std::vector<OptionDef>& options, int value, const char* token) {
    if (value == ':') return "option " + NameOf(options, IndexOf(options, optopt), optopt) + " needs a value";
    if (optopt == 0) return UnknownLongOption(options, token);
    if (optopt >= kLongBase) return "option " + NameOf(options, IndexOf(options, optopt), optopt) + " takes no value";
    return std::string("unknown option -") + static_cast<char>(optopt);
}

// Throws UsageError when there are more positional arguments than the
// command names, or fewer than it needs: a positional written "[NAME]" may
// be left out (only at the end).
void CheckPositionals(const CommandDef& def, const std::vector<std::string>& positionals) {
    if (positionals.size() > def.positionals.size()) {
        throw UsageError("unexpected argument " + positionals[def.positionals.size()]);
    }
    if (positionals.size() < def.positionals.size() && def.positionals[positionals.size()].front() != '[') {
        throw UsageError("missing argument " + def.positionals[positionals.size()]);
    }
}

}  // namespace

std::string CommandDef::Name() const {
    return command.empty() ? program : program + " " + command;
}

std::string FormatHelp(const CommandDef& def) {
    std::ostringstream out;
    out << "usage: " << def.Name();
    if (!def.options.empty()) out << " [options]";
    for (const std::string& positional : def.positionals) out << " " << positional;
    out << "\n";
    if (!def.summary.empty()) out << "\n" << def.summary << (def.summary.back() == '\n' ? "" : "\n");

    std::vector<OptionDef> all = def.options;
    all.push_back(kHelp);
    all.push_back(kVersion);
    out << "\noptions:\n";
    for (const OptionDef& option : all) {
        std::string left = "  ";
        left += option.shortName != 0 ? std::string("-") + option.shortName + ", " : std::string("    ");
        left += Dashed(option);
        if (!option.valueName.empty()) left += " " + option.valueName;
        WriteEntry(out, left, option.help);
    }
    if (!def.environment.empty()) {
        out << "\nenvironment:\n";
        for (const auto& variable : def.environment) WriteEntry(out, "  " + variable.first, variable.second);
    }
    if (!def.files.empty()) {
        out << "\nfiles:\n";
        for (const auto& file : def.files) WriteEntry(out, "  " + file.first, file.second);
    }
    if (!def.exitCodes.empty()) {
        out << "\nexit codes:\n";
        for (const auto& code : def.exitCodes) {
            std::string left = "  " + std::to_string(code.first);
            out << left << std::string(left.size() < 8 ? 8 - left.size() : 1, ' ') << code.second << "\n";
        }
    }
    if (!def.example.empty()) out << "\nexample:\n  " << def.example << "\n";
    return out.str();
}

std::string UsageLine(const CommandDef& def, const std::string& what) {
    return def.Name() + ": " + what + "; see '" + def.Name() + " --help'";
}

Args::Args(const CommandDef& def, const std::vector<std::string>& argv) {
    Parse(def, argv, true);
}

Args::Args(const std::vector<std::string>& argv, const std::set<std::string>& valued,
           const std::set<std::string>& switches) {
    CommandDef def;
    for (const std::string& name : valued) def.options.push_back(OptionDef{name, 0, "VALUE", ""});
    for (const std::string& name : switches) def.options.push_back(OptionDef{name, 0, "", ""});
    Parse(def, argv, false);
}

void Args::Parse(const CommandDef& def, const std::vector<std::string>& argv, bool builtins) {
    const std::vector<OptionDef> options = KnownOptions(def, builtins);
    const GetoptTable table(options);
    GetoptArgv args(def.Name().empty() ? "args" : def.Name(), argv);

    std::string firstError;
    auto fail = [&firstError](const std::string& text) {
        if (firstError.empty()) firstError = text;
    };
    // optind 0 makes glibc start a fresh scan.
    optind = 0;
    opterr = 0;
    int value = 0;
    while ((value = getopt_long(args.Count(), args.Data(), table.ShortOptions(), table.LongOptions(), nullptr)) !=
           -1) {
        if (value == 1) {
            m_positionals.push_back(optarg);
        } else if (value == '?' || value == ':') {
            fail(GetoptError(options, value, args.At(optind - 1)));
        } else {
            const int index = IndexOf(options, value);
            fail(index < 0 ? std::string("unexpected option")
                           : Take(options[static_cast<std::size_t>(index)], optarg, builtins));
        }
    }
    // What follows "--".
    for (int i = optind; i < args.Count(); ++i) m_positionals.push_back(args.At(i));

    if (m_help || m_version) return;
    if (!firstError.empty()) throw UsageError(firstError);
    CheckPositionals(def, m_positionals);
}

std::string Args::Take(const OptionDef& known, const char* value, bool builtins) {
    if (builtins && known.name == kHelp.name) {
        m_help = true;
    } else if (builtins && known.name == kVersion.name) {
        m_version = true;
    } else if (known.valueName.empty()) {
        m_switches.insert(known.name);
    } else if (value == nullptr || *value == '\0') {
        return "option " + Dashed(known) + " needs a value";
    } else if (*value == '-' && !TakesNumber(known)) {
        // "--db -1" or "--out --json": an option forgotten its value, or
        // a file that nobody meant to create.
        return "option " + Dashed(known) + " needs a value, not '" + value +
               "', which looks like an option (write ./" + value + " for a path that starts with '-')";
    } else {
        m_values[known.name].push_back(value);
    }
    return std::string();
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

std::optional<Args> ParseCommandLine(const CommandDef& def, const std::vector<std::string>& argv, std::FILE* out,
                                     std::FILE* err, int& exitCode) {
    try {
        Args args(def, argv);
        if (args.HelpRequested()) {
            std::fputs(FormatHelp(def).c_str(), out);
            exitCode = 0;
            return std::nullopt;
        }
        if (args.VersionRequested()) {
            PrintVersion(out, def.program);
            exitCode = 0;
            return std::nullopt;
        }
        return args;
    } catch (const UsageError& e) {
        exitCode = ReportUsageError(def, e, err);
        return std::nullopt;
    }
}

int ReportUsageError(const CommandDef& def, const UsageError& error, std::FILE* err) {
    std::fprintf(err, "%s\n", UsageLine(def, error.what()).c_str());
    return kUsageExitCode;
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

std::chrono::milliseconds ParseDuration(const std::string& text, const std::string& what,
                                        std::chrono::milliseconds low, std::chrono::milliseconds high) {
    const auto bad = [&] {
        return UsageError(what + " must be a duration from " + std::to_string(low.count()) + "ms to " +
                          std::to_string(high.count()) + "ms (a whole number and ms, s, m or h), got '" + text + "'");
    };
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 12) throw bad();
    const std::string unit = text.substr(digits);
    std::int64_t scale = 0;
    if (unit == "ms") {
        scale = 1;
    } else if (unit.empty() || unit == "s") {
        scale = 1000;
    } else if (unit == "m") {
        scale = 60 * 1000;
    } else if (unit == "h") {
        scale = 3600 * 1000;
    } else {
        throw bad();
    }
    const std::chrono::milliseconds value(std::stoll(text.substr(0, digits)) * scale);
    if (value < low || value > high) throw bad();
    return value;
}

}  // namespace tools
