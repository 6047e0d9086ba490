// The completion script's generator refuses names it could not carry
// unquoted; what the script completes is checked in a bash that sources it
// (bash_completion_test.sh).
#include <gtest/gtest.h>

#include <stdexcept>

#include "tools/common/Completion.h"

namespace {

// Checks how tools::FormatBashCompletion treats the names it writes into a shell script. Empty
// names and names with characters special to the shell make it throw std::invalid_argument; a good
// program name also gives the script's function its name, with dashes turned into underscores.
tools::CommandDef Program(const std::string& program) {
    tools::CommandDef def;
    def.program = program;
    return def;
}

TEST(BashCompletion, RefusesNamesTheScriptCannotCarry) {
    struct Case {
        std::string program, command, option;
    };
    // Every row has one bad name beside two good ones, so a throw can be put down to that name
    // alone.
    const Case cases[] = {
        {"prog'x", "run", "out"}, {"prog", "run;ls", "out"}, {"prog", "run", "o ut"},
        {"prog", "run", "out$(x)"}, {"", "run", "out"}, {"prog", "", "out"},
    };
    for (const Case& c : cases) {
        tools::CommandDef command = Program(c.program);
        command.command = c.command;
        command.options = {{c.option, 0, "PATH", "help"}};
        EXPECT_THROW(tools::FormatBashCompletion(Program(c.program), {command}), std::invalid_argument)
            << c.program << " " << c.command << " " << c.option;
    }
}

TEST(BashCompletion, NamesTheFunctionAfterTheProgram) {
    const std::string script = tools::FormatBashCompletion(Program("db-backup-host"), {});
    EXPECT_NE(script.find("\n_db_backup_host()\n"), std::string::npos) << script;
    EXPECT_NE(script.find("\ncomplete -F _db_backup_host db-backup-host\n"), std::string::npos) << script;
}

}  // namespace
