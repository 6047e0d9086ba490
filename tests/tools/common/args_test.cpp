// Argument parsing: every accepted form and every usage error, as a table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/ScratchDir.h"
#include "tools/common/Args.h"
#include "tools/common/Version.h"

namespace {

using tools::Args;
using tools::CommandDef;
using tools::OptionDef;
using tools::UsageError;

// The command most tests parse against. Its options are picked for the table: --socket and
// --stubborn share the prefix "s" to make an ambiguous abbreviation, -q and -j are switches that
// can be grouped, and -o takes a value that can be attached. An empty placeholder marks a switch.
// workers has the placeholder N instead of PATH, and it is the option expected to accept a value
// such as -3.
CommandDef Def(std::vector<std::string> positionals = {}) {
    CommandDef def;
    def.program = "prog";
    def.command = "cmd";
    def.summary = "does the thing";
    def.options = {
        OptionDef{"db", 0, "PATH", "the database"},
        OptionDef{"out", 'o', "PATH", "where the copy goes"},
        OptionDef{"socket", 0, "PATH", "a host's socket; repeatable"},
        OptionDef{"stubborn", 0, "", "hold on"},
        OptionDef{"workers", 0, "N", "how many"},
        OptionDef{"quiet", 'q', "", "no progress"},
        OptionDef{"json", 'j', "", "JSON on stdout"},
    };
    def.positionals = std::move(positionals);
    def.exitCodes = {{0, "done"}, {2, "usage error"}};
    def.example = "prog cmd --db app.db -o copy.db";
    return def;
}

// One row of the table. A row with a non-empty error is checked for that message alone; a row with
// help or version set is checked for those two flags alone; the remaining fields count only for an
// ordinary parse.
struct Case {
    const char* name;
    // The arguments after the program name and command, which are not part of it.
    std::vector<std::string> argv;
    // Names of the positional arguments the command declares, as opposed to given, which holds
    // what was parsed for them.
    std::vector<std::string> positionals;  // of the def
    // Expected on success:
    std::map<std::string, std::vector<std::string>> values;
    // Long names of the switches that must be on. An option found neither here nor in values must
    // be reported as not given.
    std::vector<std::string> switches;
    std::vector<std::string> given;  // positional arguments parsed
    bool help = false;
    bool version = false;
    // Expected usage error, empty for success:
    std::string error;
};

// Test names show the case name only.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Columns follow the fields of Case. Some rows fix precedence: --help wins even after an unknown
// option, but after "--" it is an ordinary argument; of two errors the first is reported. Others
// fix how an option is named in a message: "-o -q" complains about --out, while a bare "-o"
// complains about -o. A value starting with '-' is refused for a path whether it is separate or
// attached, and "./-1" is the way to write it. Abbreviations work when unique: "--wor" is
// --workers, while "--s" fits two options.
const Case kCases[] = {
    {"space_value", {"--db", "/x"}, {}, {{"db", {"/x"}}}, {}, {}, false, false, ""},
    {"equals_value", {"--db=/x"}, {}, {{"db", {"/x"}}}, {}, {}, false, false, ""},
    {"equals_in_value", {"--db=/a=b"}, {}, {{"db", {"/a=b"}}}, {}, {}, false, false, ""},
    {"short_space", {"-o", "/o"}, {}, {{"out", {"/o"}}}, {}, {}, false, false, ""},
    {"short_attached", {"-o/o"}, {}, {{"out", {"/o"}}}, {}, {}, false, false, ""},
    {"short_group", {"-qj"}, {}, {}, {"quiet", "json"}, {}, false, false, ""},
    {"repeated", {"--socket", "a", "--socket=b"}, {}, {{"socket", {"a", "b"}}}, {}, {}, false, false, ""},
    {"value_with_dashes", {"--db", "--weird"}, {}, {}, {}, {}, false, false,
     "option --db needs a value, not '--weird', which looks like an option (write ./--weird for a path that starts "
     "with '-')"},
    {"value_like_a_negative_number", {"--db", "-1"}, {}, {}, {}, {}, false, false,
     "option --db needs a value, not '-1', which looks like an option (write ./-1 for a path that starts with '-')"},
    {"value_attached_with_dash", {"--db=-x"}, {}, {}, {}, {}, false, false,
     "option --db needs a value, not '-x', which looks like an option (write ./-x for a path that starts with '-')"},
    {"short_value_with_dash", {"-o", "-q"}, {}, {}, {}, {}, false, false,
     "option --out needs a value, not '-q', which looks like an option (write ./-q for a path that starts with '-')"},
    {"dash_path_written_as_relative", {"--db", "./-1"}, {}, {{"db", {"./-1"}}}, {}, {}, false, false, ""},
    {"number_option_takes_a_minus", {"--workers", "-3"}, {}, {{"workers", {"-3"}}}, {}, {}, false, false, ""},
    {"long_prefix", {"--wor", "3"}, {}, {{"workers", {"3"}}}, {}, {}, false, false, ""},
    {"positional_anywhere", {"-j", "out.db", "-q"}, {"OUT"}, {}, {"json", "quiet"}, {"out.db"}, false, false, ""},
    {"double_dash_ends_options", {"--", "--db"}, {"OUT"}, {}, {}, {"--db"}, false, false, ""},
    {"help_long", {"--help"}, {}, {}, {}, {}, true, false, ""},
    {"help_short", {"-h"}, {}, {}, {}, {}, true, false, ""},
    {"help_after_error", {"--bogus", "--db", "x", "--help"}, {}, {}, {}, {}, true, false, ""},
    {"help_without_positional", {"-h"}, {"OUT"}, {}, {}, {}, true, false, ""},
    {"help_in_group", {"-qh"}, {}, {}, {}, {}, true, false, ""},
    {"version_long", {"stray", "--version"}, {}, {}, {}, {}, false, true, ""},
    {"version_short", {"-V"}, {}, {}, {}, {}, false, true, ""},
    {"help_after_double_dash_is_positional", {"--", "--help"}, {}, {}, {}, {}, false, false,
     "unexpected argument --help"},
    {"unknown_long", {"--bogus"}, {}, {}, {}, {}, false, false, "unknown option --bogus"},
    {"unknown_long_with_value", {"--bogus=1"}, {}, {}, {}, {}, false, false, "unknown option --bogus"},
    {"unknown_short", {"-z"}, {}, {}, {}, {}, false, false, "unknown option -z"},
    {"ambiguous", {"--s", "x"}, {}, {}, {}, {}, false, false, "ambiguous option --s (--socket, --stubborn)"},
    {"missing_value_long", {"--db"}, {}, {}, {}, {}, false, false, "option --db needs a value"},
    {"missing_value_short", {"-o"}, {}, {}, {}, {}, false, false, "option -o needs a value"},
    {"empty_value", {"--db="}, {}, {}, {}, {}, false, false, "option --db needs a value"},
    {"value_to_switch", {"--quiet=yes"}, {}, {}, {}, {}, false, false, "option --quiet takes no value"},
    {"first_error_wins", {"--bogus", "--db"}, {}, {}, {}, {}, false, false, "unknown option --bogus"},
    {"stray_argument", {"stray"}, {}, {}, {}, {}, false, false, "unexpected argument stray"},
    {"too_many_positionals", {"a", "b"}, {"OUT"}, {}, {}, {}, false, false, "unexpected argument b"},
    {"missing_positional", {"-j"}, {"OUT"}, {}, {}, {}, false, false, "missing argument OUT"},
};

class ArgsTable : public ::testing::TestWithParam<Case> {};

// Each row runs as its own test. A new form of argument needs only a new row in kCases, plus an
// option in Def if none of the present ones fits.
TEST_P(ArgsTable, ParsesOrRefuses) {
    const Case& c = GetParam();
    const CommandDef def = Def(c.positionals);
    // Errors are thrown by the constructor, so there is no object to look at afterwards. An
    // exception of another type is not caught here and fails the test.
    if (!c.error.empty()) {
        try {
            Args args(def, c.argv);
            FAIL() << "accepted; expected: " << c.error;
        } catch (const UsageError& e) {
            // The whole message is compared, so a change of wording in the parser needs the same
            // change in the table.
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        return;
    }
    const Args args(def, c.argv);
    EXPECT_EQ(args.HelpRequested(), c.help);
    EXPECT_EQ(args.VersionRequested(), c.version);
    // Nothing more is compared for these rows: in help_after_error, for instance, the command line
    // also holds an unknown option and a value for --db, and the row makes no claim about either.
    if (c.help || c.version) return;
    for (const auto& value : c.values) EXPECT_EQ(args.All(value.first), value.second) << value.first;
    // Goes through every option of the command and not just the expected ones, so that a stray one
    // is noticed. For "-qj", quiet and json must be present and the other five absent.
    for (const OptionDef& option : def.options) {
        const bool expected = c.values.count(option.name) != 0 ||
                              std::find(c.switches.begin(), c.switches.end(), option.name) != c.switches.end();
        EXPECT_EQ(args.Has(option.name), expected) << option.name;
    }
    EXPECT_EQ(args.Positionals(), c.given);
}

// The row's name becomes part of the test's name. GoogleTest requires such names to be unique and
// made of letters, digits and underscores, which limits what a new row may be called.
INSTANTIATE_TEST_SUITE_P(Forms, ArgsTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// POSIXLY_CORRECT would make getopt stop at the first positional argument;
// the commands take options after it all the same.
TEST(Args, OptionsAfterPositionalEvenWhenPosixlyCorrect) {
    ::setenv("POSIXLY_CORRECT", "1", 1);
    // The variable has to be set while the arguments are parsed, which happens in the constructor.
    // It is process-wide, so it is removed straight after and does not reach the tests that
    // follow.
    const Args args(Def({"OUT"}), {"out.db", "--json"});
    ::unsetenv("POSIXLY_CORRECT");
    EXPECT_TRUE(args.Has("json"));
    // The option after it must not end up here as a second positional argument.
    EXPECT_EQ(args.Positionals(), std::vector<std::string>{"out.db"});
}

// Two parses in a row start afresh (getopt's state is global).
TEST(Args, ParsesAgainFromTheStart) {
    // The failure comes in the middle of a group, after q was taken and at the unknown z. That is
    // the hardest state to recover from, since getopt remembers its place inside a group; the next
    // parse must not carry on from there.
    EXPECT_THROW(Args(Def(), {"-qz"}), UsageError);
    const Args args(Def(), {"-q", "--db", "x"});
    EXPECT_TRUE(args.Has("quiet"));
    EXPECT_EQ(args.Required("db"), "x");
}

// The other constructor takes plain lists of names, first the options with a value and then the
// switches, instead of a CommandDef. It has no built-in --help or --version.
TEST(Args, OlderFormKeepsItsRules) {
    const Args args({"--db=x", "--socket", "a", "--socket", "b", "--stubborn"}, {"db", "socket"}, {"stubborn"});
    EXPECT_EQ(args.Required("db"), "x");
    EXPECT_EQ(args.All("socket"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(args.Has("stubborn"));
    EXPECT_FALSE(args.HelpRequested());
    // With --help in neither list it is an unknown option like any other, and must not be taken as
    // a request for help.
    try {
        Args({"--help"}, {"db"}, {});
        FAIL() << "--help accepted by a parser that does not list it";
    } catch (const UsageError& e) {
        EXPECT_EQ(std::string(e.what()), "unknown option --help");
    }
    // This form declares no positional arguments, so any argument that is not an option is an
    // error.
    EXPECT_THROW(Args({"stray"}, {"db"}, {}), UsageError);
}

// How a parsed value is read: by Required, by Value with a fallback, and by Int with a fallback
// and a lower and upper bound.
TEST(Args, ValueAccessors) {
    const Args args(Def(), {"--workers", "7", "--db", "a", "--db", "b"});
    // For an option given twice the last value wins; All would return both.
    EXPECT_EQ(args.Required("db"), "b");
    EXPECT_EQ(args.Value("out", "none"), "none");
    EXPECT_EQ(args.Int("workers", 1, 0, 10), 7);
    // The fallback is returned even for a name that Def does not declare, so a misspelt option
    // name in a caller does not show up as an error here.
    EXPECT_EQ(args.Int("absent", 4, 0, 10), 4);
    // 7 is a valid number but above the upper bound of 5. The range is checked when the value is
    // read, not when the command line is parsed.
    EXPECT_THROW(args.Int("workers", 1, 0, 5), UsageError);
    // --out is declared but was not given. The parse itself accepts that; it becomes an error only
    // when a caller requires the value.
    EXPECT_THROW(args.Required("out"), UsageError);
}

TEST(Args, UsageLineNamesTheCommandAndTheHelp) {
    EXPECT_EQ(tools::UsageLine(Def(), "unknown option --bogus"),
              "prog cmd: unknown option --bogus; see 'prog cmd --help'");
    // A program without subcommands leaves command empty. The line then starts with the program
    // alone, with no space left where the command would be, both at the front and in the quoted
    // help call.
    CommandDef program;
    program.program = "dbbackup-host";
    EXPECT_EQ(tools::UsageLine(program, "option --db is required"),
              "dbbackup-host: option --db is required; see 'dbbackup-host --help'");
}

TEST(Args, HelpListsOptionsExitCodesAndExample) {
    const std::string help = tools::FormatHelp(Def({"OUT"}));
    // rfind with position 0 can match only at the start, so this checks that help begins with the
    // usage line, positional argument included. On failure the whole text is printed.
    EXPECT_EQ(help.rfind("usage: prog cmd [options] OUT\n", 0), 0u) << help;
    EXPECT_THAT(help, ::testing::HasSubstr("\ndoes the thing\n"));
    EXPECT_THAT(help, ::testing::HasSubstr("  -o, --out PATH"));
    // An option without a short letter is indented by the width of "-o, ", so that the long names
    // line up.
    EXPECT_THAT(help, ::testing::HasSubstr("      --db PATH"));
    // -h and -V are listed although Def does not declare them.
    EXPECT_THAT(help, ::testing::HasSubstr("  -h, --help"));
    EXPECT_THAT(help, ::testing::HasSubstr("  -V, --version"));
    EXPECT_THAT(help, ::testing::HasSubstr("exit codes:\n  0     done\n  2     usage error\n"));
    EXPECT_THAT(help, ::testing::HasSubstr("example:\n  prog cmd --db app.db -o copy.db\n"));
    // Every line fits a terminal of 80 columns.
    std::size_t start = 0;
    // end - start leaves out the newline, so a line of exactly 80 characters still passes.
    while (start < help.size()) {
        const std::size_t end = help.find('\n', start);
        EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
        start = end + 1;
    }
}

// The parts the man pages are made of come under their headings, in the
// order the pages have them; a part without entries has no heading.
TEST(Args, HelpListsEnvironmentAndFilesBetweenOptionsAndExitCodes) {
    // Starts with both lists empty to show that their headings are absent, then fills them in and
    // formats the same definition again.
    CommandDef def = Def();
    EXPECT_THAT(tools::FormatHelp(def), ::testing::Not(::testing::HasSubstr("environment:")));
    EXPECT_THAT(tools::FormatHelp(def), ::testing::Not(::testing::HasSubstr("files:")));
    def.environment = {{"PROG_HOSTS", "the hosts file when no host is given"}};
    def.files = {{"--db PATH", "the database"}, {"/var/lib/prog/long-state-file.db", "kept between runs"}};
    const std::string help = tools::FormatHelp(def);
    // Descriptions start in one common column. The path of the state file is too long to fit
    // before it, so its description moves to the next line, indented to that same column.
    EXPECT_THAT(help, ::testing::HasSubstr("\nenvironment:\n  PROG_HOSTS                  the hosts file when no host is given\n"));
    EXPECT_THAT(help, ::testing::HasSubstr("\nfiles:\n  --db PATH                   the database\n"
                                           "  /var/lib/prog/long-state-file.db\n"
                                           "                              kept between runs\n"));
    // The newline before each heading keeps a match to the start of a line. A heading that is not
    // found gives npos, the largest value, so it fails the comparison in which it stands on the
    // left.
    const std::size_t options = help.find("\noptions:\n"), environment = help.find("\nenvironment:\n"),
                      files = help.find("\nfiles:\n"), codes = help.find("\nexit codes:\n"),
                      example = help.find("\nexample:\n");
    EXPECT_LT(options, environment);
    EXPECT_LT(environment, files);
    EXPECT_LT(files, codes);
    EXPECT_LT(codes, example);
    // example stands only on the right of a comparison, where npos would pass, so its presence
    // needs a check of its own.
    EXPECT_NE(example, std::string::npos);
}

// What a program prints and exits with for help, version, a usage error
// and a command line that runs.
TEST(Args, ParseCommandLineAnswersHelpVersionAndErrors) {
    testsupport::ScratchDir dir;
    // What one call leaves behind: whether the command should go on, the exit code, and the text
    // on each of the two streams.
    struct Outcome {
        bool runs;
        int code;
        std::string out, err;
    };
    // Gives ParseCommandLine real files in place of stdout and stderr. Mode "w+" empties them, so
    // each run sees only its own output even though the names are reused.
    auto run = [&dir](const std::vector<std::string>& argv) {
        std::FILE* out = std::fopen(dir.File("out").c_str(), "w+");
        std::FILE* err = std::fopen(dir.File("err").c_str(), "w+");
        // -1 is none of the codes expected below, so a code that was never set cannot pass for an
        // exit code of 0.
        int code = -1;
        const bool runs = tools::ParseCommandLine(Def(), argv, out, err, code).has_value();
        // Closing flushes the buffered output; the files are read back only after that.
        std::fclose(out);
        std::fclose(err);
        return Outcome{runs, code, testsupport::ReadWholeFile(dir.File("out")),
                       testsupport::ReadWholeFile(dir.File("err"))};
    };
    // Help is an answer and not an error: it goes to stdout with code 0, and the valid --db before
    // it does not make the command run.
    const Outcome help = run({"--db", "x", "-h"});
    EXPECT_FALSE(help.runs);
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, tools::FormatHelp(Def()));
    EXPECT_EQ(help.err, "");

    const Outcome version = run({"--version"});
    EXPECT_FALSE(version.runs);
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, tools::VersionText("prog"));

    // A usage error leaves stdout empty, so that a script reading the output gets nothing. stderr
    // holds the text in the form UsageLine gives, plus a newline.
    const Outcome bad = run({"--db=x", "--bogus"});
    EXPECT_FALSE(bad.runs);
    EXPECT_EQ(bad.code, tools::kUsageExitCode);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "prog cmd: unknown option --bogus; see 'prog cmd --help'\n");

    // The joined text is empty only when both streams are. The code is not compared, since the
    // program goes on and ends with its own.
    const Outcome good = run({"--db=x"});
    EXPECT_TRUE(good.runs);
    EXPECT_EQ(good.out + good.err, "");
}

}  // namespace

TEST(Args, ParseDurationTakesAUnitOrSecondsWithinItsBounds) {
    using std::chrono::milliseconds;
    // Both bounds are inclusive: "48h" is exactly the upper one, 172800000 ms, and is accepted,
    // while "49h" is not. "0" and "0ms" fall below the lower bound of 1 ms.
    const milliseconds low(1);
    const milliseconds high(48LL * 3600 * 1000);
    // A number without a unit counts as seconds, so "90" and "90s" both give 90000. Signs,
    // fractions, spaces, unknown units and capital letters are refused. The last row is 3.6e21 ms,
    // beyond a 64-bit integer, and must be refused rather than wrap round to a value that might
    // lie within the bounds.
    const struct {
        const char* text;
        long long ms;  // -1: refused
    } cases[] = {
        {"500ms", 500}, {"90s", 90000}, {"90", 90000}, {"15m", 900000}, {"2h", 7200000}, {"48h", 172800000},
        {"0", -1},      {"0ms", -1},    {"49h", -1},   {"", -1},        {"s", -1},       {"-5s", -1},
        {"1.5s", -1},   {"5 s", -1},    {"5d", -1},    {"5S", -1},      {"1000000000000000h", -1},
    };
    for (const auto& c : cases) {
        if (c.ms < 0) {
            try {
                tools::ParseDuration(c.text, "--copy-limit", low, high);
                ADD_FAILURE() << "'" << c.text << "' was taken";
            } catch (const tools::UsageError& e) {
                // The message has to name the option and quote the text as it was typed, also when
                // that is empty and shows as ''. The rest of its wording is left open.
                EXPECT_NE(std::string(e.what()).find("--copy-limit"), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("'" + std::string(c.text) + "'"), std::string::npos) << e.what();
            }
        } else {
            EXPECT_EQ(tools::ParseDuration(c.text, "--copy-limit", low, high).count(), c.ms) << c.text;
        }
    }
}
