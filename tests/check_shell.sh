#!/usr/bin/env bash
# Every shell script of the project passes shellcheck with no finding, its
# sourced libraries followed. A `# shellcheck` directive is allowed only with
# its reason beside it, as a comment on the same line.
#
#   check_shell.sh SOURCE_DIR
set -euo pipefail
src=$1
cd "$src"
# The scripts: *.sh and every file that starts with a bash or sh #! line,
# outside build folders and git's own.
mapfile -t scripts < <(find . \( -path ./.git -o -path './build*' \) -prune -o -type f -print | sed 's|^\./||' |
  while IFS= read -r f; do
    case "$f" in
      *.sh) echo "$f" ;;
      *) head -c 64 "$f" 2>/dev/null | head -1 | grep -qE '^#!(/usr/bin/env |/bin/)(ba)?sh' && echo "$f" ;;
    esac
  done | sort)
[ ${#scripts[@]} -ge 10 ] || { echo "only ${#scripts[@]} scripts found under $src"; exit 1; }
fail=0
# The paths of sourced files in source= directives are relative to the
# source root, where this runs.
shellcheck -x "${scripts[@]}" || fail=1
if grep -nE '^[[:space:]]*# shellcheck [a-z-]+=' "${scripts[@]}" | grep -vE '# shellcheck [a-z-]+=[^ ]+ +# [^ ]'; then
  echo "shellcheck directives above have no reason beside them"
  fail=1
fi
[ $fail -eq 0 ] && echo "${#scripts[@]} scripts, no shellcheck finding"
exit $fail
