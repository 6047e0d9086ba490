#!/usr/bin/env bash
# The generated bash completion scripts: they parse, and completing a line
# in a bash that sources them gives the words the command table says.
#
#   bash_completion_test.sh COMPLETION_DIR WORK_DIR DBBACKUPCTL
set -euo pipefail
dir=$1
work=$2
ctl=$3
fail() { echo "FAIL: $*"; exit 1; }

for program in dbbackupctl dbbackup-host; do
  [ -s "$dir/$program" ] || fail "no completion script for $program in $dir"
  bash -n "$dir/$program" || fail "the completion script of $program does not parse"
  shellcheck "$dir/$program" || fail "the completion script of $program has shellcheck findings"
done

rm -rf "$work"
mkdir -p "$work/files/sub"
: >"$work/files/app.db"
: >"$work/files/app.db.manifest.json"

# complete SCRIPT LINE: the words completion offers for LINE (the cursor at
# its end; a line ending in a space completes an empty word), one a line,
# sorted. Run in a bash of its own that sources the script, with the work
# files as its current directory.
complete_line() {
  local script=$1 line=$2
  (cd "$work/files" && LINE=$line bash --norc --noprofile -c '
    set -u
    source "$0"
    read -r -a COMP_WORDS <<<"$LINE"
    [[ $LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMP_LINE=$LINE
    COMP_POINT=${#LINE}
    registration=$(complete -p "${COMP_WORDS[0]}")
    function=${registration#*-F }
    function=${function%% *}
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]:-}"
    printf "%s\n" "${COMPREPLY[@]}"' "$dir/$script") | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}

# line | the words expected, sorted, space-separated
cases=(
  "dbbackupctl ba|backup"
  "dbbackupctl c|cancel clean-env clear"
  "dbbackupctl --b|--bash-completion"
  "dbbackupctl backup --ou|--out"
  "dbbackupctl backup --co|--copy-limit"
  "dbbackupctl -q backup --js|--json"
  "dbbackupctl backup --out app|app.db app.db.manifest.json"
  "dbbackupctl backup -o su|sub"
  "dbbackupctl backup --out = app.db.m|app.db.manifest.json"
  "dbbackupctl backup --ago |"
  "dbbackupctl verify --json app.db.|app.db.manifest.json"
  "dbbackupctl verify --h|--help"
  "dbbackupctl status --wait|--wait-limit"
  "dbbackupctl nosuch --|"
  "dbbackup-host --st|--stubborn"
  "dbbackup-host --trace-file app|app.db app.db.manifest.json"
  "dbbackup-host --workers |"
)
for c in "${cases[@]}"; do
  line=${c%%|*}
  want=${c#*|}
  program=${line%% *}
  got=$(complete_line "$program" "$line")
  [ "$got" = "$want" ] || fail "completing '$line' gave '$got', not '$want'"
done

# Every command of dbbackupctl's help is offered, and nothing else.
want=$("$ctl" --help | sed -n '/^commands:$/,/^$/p' | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p' | sort | tr '\n' ' ' |
  sed 's/ $//')
[ -n "$want" ] || fail "no commands in dbbackupctl --help"
got=$(complete_line dbbackupctl "dbbackupctl ")
[ "$got" = "$want" ] || fail "the commands offered are '$got', the help lists '$want'"
echo "${#cases[@]} completions as the command table says"
