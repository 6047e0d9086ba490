#include "tools/common/Completion.h"

#include <sstream>
#include <stdexcept>

namespace tools {

namespace {

std::string Checked(const std::string& name, const char* what) {
    if (name.empty()) throw std::invalid_argument(std::string("empty ") + what + " name");
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_';
        if (!plain) throw std::invalid_argument(std::string(what) + " name '" + name + "' cannot be completed");
    }
    return name;
}

enum class ValueKind { None, Word, File, Directory };

ValueKind KindOf(const OptionDef& option) {
    const std::string& v = option.valueName;
    if (v.empty()) return ValueKind::None;
    if (v.find("DIR") != std::string::npos) return ValueKind::Directory;
    if (v.find("PATH") != std::string::npos || v.find("FILE") != std::string::npos ||
        v.find("ADDRESS") != std::string::npos) {
        return ValueKind::File;
    }
    return ValueKind::Word;
}

// The case branch of one command (or of the program itself).
void WriteBranch(std::ostringstream& out, const std::string& label, const CommandDef& def,
                 const std::string& commandWords) {
    std::string options;
    std::string files;
    std::string dirs;
    std::string words;
    for (const OptionDef& option : def.options) {
        const std::string dashed = "--" + Checked(option.name, "option");
        options += dashed + " ";
        std::string forms = dashed;
        if (option.shortName != 0) {
            const std::string shortName(1, option.shortName);
            forms += " -" + Checked(shortName, "option");
        }
        switch (KindOf(option)) {
            case ValueKind::File: files += forms + " "; break;
            case ValueKind::Directory: dirs += forms + " "; break;
            case ValueKind::Word: words += forms + " "; break;
            case ValueKind::None: break;
        }
    }
    options += "--help --version";
    out << "    " << label << ")\n";
    if (!commandWords.empty()) out << "        commands='" << commandWords << "'\n";
    out << "        options='" << options << "'\n";
    if (!files.empty()) out << "        files=' " << files << "'\n";
    if (!dirs.empty()) out << "        dirs=' " << dirs << "'\n";
    if (!words.empty()) out << "        words=' " << words << "'\n";
    out << "        positionals=" << def.positionals.size() << "\n";
    out << "        ;;\n";
}

// "_dbbackup_host" for "dbbackup-host".
std::string FunctionName(const std::string& program) {
    std::string function = "_";
    for (const char c : program) function += c == '-' ? '_' : c;
    return function;
}

// The command words, separated by spaces.
std::string CommandWords(const std::vector<CommandDef>& commands) {
    std::string commandWords;
    for (const CommandDef& command : commands) {
        commandWords += (commandWords.empty() ? "" : " ") + Checked(command.command, "command");
    }
    return commandWords;
}

// The script's head and the start of the function: the current and the
// previous word.
void WriteFunctionStart(std::ostringstream& out, const std::string& name, const std::string& function) {
    out << "# bash completion for " << name << "\n"
        << "# shellcheck shell=bash\n"
        << "# Written by '" << name << " --bash-completion' from the table that makes its\n"
        << "# --help and its man page; do not edit.\n"
        << function << "()\n"
        << "{\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} prev='' command=''\n"
        << "    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        << "    # bash splits --name=value at the '='.\n"
        << "    if [[ $cur == = ]]; then\n"
        << "        cur=''\n"
        << "    elif [[ $prev == = ]] && (( COMP_CWORD > 1 )); then\n"
        << "        prev=${COMP_WORDS[COMP_CWORD-2]}\n"
        << "    fi\n";
}

// For a program with commands: which command the line holds.
void WriteCommandSearch(std::ostringstream& out) {
    out << "    # The command is the first word that is not an option.\n"
        << "    local i\n"
        << "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
        << "        if [[ ${COMP_WORDS[i]} != -* ]]; then\n"
        << "            command=${COMP_WORDS[i]}\n"
        << "            break\n"
        << "        fi\n"
        << "    done\n";
}

// The options, value kinds and positionals of the program and of each
// command, one case branch each.
void WriteCommandCases(std::ostringstream& out, const CommandDef& program, const std::vector<CommandDef>& commands,
                       const std::string& commandWords) {
    out << "    local commands='' options='' files='' dirs='' words='' positionals=0\n"
        << "    case $command in\n";
    WriteBranch(out, "''", program, commandWords);
    for (const CommandDef& command : commands) WriteBranch(out, command.command, command, std::string());
    out << "    *)\n"
        << "        return 0\n"
        << "        ;;\n"
        << "    esac\n";
}

// What completes the current word, the end of the function, and its
// registration.
void WriteReplyAndEnd(std::ostringstream& out, const std::string& name, const std::string& function) {
    out << "    COMPREPLY=()\n"
        << "    if [[ -n $prev && $files == *\" $prev \"* ]]; then\n"
        << "        compopt -o filenames 2>/dev/null\n"
        << "        mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
        << "    elif [[ -n $prev && $dirs == *\" $prev \"* ]]; then\n"
        << "        compopt -o filenames 2>/dev/null\n"
        << "        mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n"
        << "    elif [[ -n $prev && $words == *\" $prev \"* ]]; then\n"
        << "        return 0\n"
        << "    elif [[ $cur != -* && -z $command && -n $commands ]]; then\n"
        << "        mapfile -t COMPREPLY < <(compgen -W \"$commands\" -- \"$cur\")\n"
        << "    elif [[ $cur == -* || $positionals -eq 0 ]]; then\n"
        << "        mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n"
        << "    else\n"
        << "        compopt -o filenames 2>/dev/null\n"
        << "        mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
        << "    fi\n"
        << "    return 0\n"
        << "}\n"
        << "complete -F " << function << " " << name << "\n";
}

}  // namespace

std::string FormatBashCompletion(const CommandDef& program, const std::vector<CommandDef>& commands) {
    const std::string name = Checked(program.program, "program");
    const std::string function = FunctionName(name);
    const std::string commandWords = CommandWords(commands);

    std::ostringstream out;
    WriteFunctionStart(out, name, function);
    if (!commands.empty()) WriteCommandSearch(out);
    WriteCommandCases(out, program, commands, commandWords);
    WriteReplyAndEnd(out, name, function);
    return out.str();
}

}  // namespace tools
