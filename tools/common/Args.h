#pragma once
// Command-line options of the example host and the controller, parsed with
// getopt_long.
//
// Accepted forms: "--name value", "--name=value", "-x value", "-xvalue",
// grouped switches ("-qj"), and "--" to end the options (everything after it
// is a positional argument, even when it starts with a dash). Options and
// positional arguments may come in any order. Values are kept in the order
// given, so an option may repeat. Unambiguous prefixes of long names are
// accepted, as getopt_long does.
//
// A command described by a CommandDef always knows -h/--help and
// -V/--version; they are recognised wherever they stand (before "--"), even
// beside options that would be an error, so "PROG CMD --bogus --help" shows
// the help. A value that starts with '-' is refused ("--db -1", "--out
// --json": an option missing its value, or a file nobody meant to create),
// except for options whose value is a number (value name N, SECONDS or
// UID), whose range check refuses "-1" in its own words; a path that starts
// with '-' is written "./-1". Short aliases used across both programs, so that the help texts
// agree:
//   -h --help   -V --version   -q --quiet   -j --json   -o --out
// A command gives an option its alias in its OptionDef.
//
// getopt_long keeps global state; parse on one thread at a time (the
// programs parse once, in main).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tools {

// The exit code of a usage error, for both programs.
constexpr int kUsageExitCode = 2;

// A command line that does not fit; the text is meant for the user and says
// what was wrong, without the program name (see UsageLine).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One option of a command.
struct OptionDef {
    std::string name;       // long name, without the dashes
    char shortName = 0;     // one-letter alias, 0 for none
    std::string valueName;  // "PATH", "N", ...; empty for a switch that takes no value
    std::string help;       // one line for the help text
};

// A command of a program ("dbbackupctl backup"), or the program itself when
// command is empty (the example host has no commands).
struct CommandDef {
    std::string program;
    std::string command;
    std::string summary;                   // what the command does, one or more lines
    std::vector<OptionDef> options;       // without help and version, which every command has
    std::vector<std::string> positionals;  // names of the positional arguments; "[NAME]" ones at the end may be left out
    std::vector<std::pair<int, std::string>> exitCodes;
    // Environment variables it reads and files it uses: a name (a variable,
    // a path, or the option that names the file) and one line each.
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::pair<std::string, std::string>> files;
    std::string example;                   // one command line

    // "dbbackupctl backup" or "dbbackup-host".
    std::string Name() const;
};

// The help text of a command: usage line, summary, options (with help and
// version), environment, files, exit codes and the example, each part but
// the first two under a heading of its own ("options:", "environment:",
// "files:", "exit codes:", "example:"). Plain text, lines of at most about
// 80 columns; the man pages are made from it, part by part
// (cmake/HelpToMan.cmake).
std::string FormatHelp(const CommandDef& def);

// The one line a usage error prints on stderr, without the line end:
// "dbbackupctl backup: unknown option --bogus; see 'dbbackupctl backup --help'".
std::string UsageLine(const CommandDef& def, const std::string& what);

class Args {
public:
    // Parses argv (without the program and command words) for the command.
    // When help or version is asked for, the other options are not checked
    // (HelpRequested or VersionRequested tells, help first); otherwise throws
    // UsageError for an unknown or ambiguous option, a missing value, a value
    // given to a switch, or positional arguments that do not match the
    // command's.
    Args(const CommandDef& def, const std::vector<std::string>& argv);

    // The older form: valued options take a value, switches take none, no
    // short aliases, no positional arguments, and help and version are only
    // known when listed. Throws UsageError as above.
    Args(const std::vector<std::string>& argv, const std::set<std::string>& valued,
         const std::set<std::string>& switches);

    bool HelpRequested() const { return m_help; }
    bool VersionRequested() const { return m_version; }

    bool Has(const std::string& name) const;
    // The last value given; throws UsageError when the option is missing.
    std::string Required(const std::string& name) const;
    std::string Value(const std::string& name, const std::string& fallback) const;
    std::vector<std::string> All(const std::string& name) const;
    // An integer within [low, high]; throws UsageError otherwise.
    std::int64_t Int(const std::string& name, std::int64_t fallback, std::int64_t low,
                     std::int64_t high) const;
    // The positional arguments, in order.
    const std::vector<std::string>& Positionals() const { return m_positionals; }

private:
    void Parse(const CommandDef& def, const std::vector<std::string>& argv, bool builtins);
    // Records one option the command knows, with its value (null for a
    // switch); returns what is wrong with it, or nothing.
    std::string Take(const OptionDef& known, const char* value, bool builtins);

    std::map<std::string, std::vector<std::string>> m_values;
    std::set<std::string> m_switches;
    std::vector<std::string> m_positionals;
    bool m_help = false;
    bool m_version = false;
};

// The common front of both programs' commands: parses argv for the command
// and answers help and version requests and usage errors itself, the same
// way everywhere. Help goes to out (FormatHelp), the version to out
// (VersionText of the program), a usage error to err as its UsageLine and a
// line end. Returns the parsed arguments when the command is to run;
// otherwise nothing, with exitCode set to 0 (help, version) or
// kUsageExitCode.
std::optional<Args> ParseCommandLine(const CommandDef& def, const std::vector<std::string>& argv, std::FILE* out,
                                     std::FILE* err, int& exitCode);

// Writes the UsageLine of a usage error found after parsing (a missing
// required option, say) to err and returns kUsageExitCode.
int ReportUsageError(const CommandDef& def, const UsageError& error, std::FILE* err);

// Parses a whole decimal integer within [low, high]; throws UsageError naming
// what with the offending text.
std::int64_t ParseInt(const std::string& text, const std::string& what, std::int64_t low, std::int64_t high);

// Parses a duration: a whole number with a unit, "ms", "s", "m" or "h"
// ("500ms", "90s", "15m", "2h"); a bare number is seconds. It must lie
// within [low, high]; throws UsageError naming what with the offending text
// otherwise.
std::chrono::milliseconds ParseDuration(const std::string& text, const std::string& what,
                                        std::chrono::milliseconds low, std::chrono::milliseconds high);

}  // namespace tools
