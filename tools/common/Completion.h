#pragma once
// The bash completion script of a program, written from the same command
// table as its --help and its man page (CommandDef), so that completion
// offers exactly the commands and options the program knows.
#include <string>
#include <vector>

#include "tools/common/Args.h"

namespace tools {

// A bash script that defines a completion function for program.program and
// registers it with `complete -F`. commands are the program's commands in
// the order of its help (none for a program without commands, whose own
// options are then completed). It completes: the command words; each
// command's long options (with --help and --version); after an option whose
// value names a file (value name with PATH, FILE or ADDRESS) file names, and
// directories for DIR; nothing after other valued options; and file names
// for positional arguments. "--name=value" is understood too.
// Throws std::invalid_argument for a program, command or option name with
// characters other than letters, digits, '-' and '_', which the script could
// not carry unquoted.
std::string FormatBashCompletion(const CommandDef& program, const std::vector<CommandDef>& commands);

}  // namespace tools
