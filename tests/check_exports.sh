#!/usr/bin/env bash
# Checks the dynamic symbol table of the shipped library: every public
# operation listed in exported_symbols.txt is exported, and nothing else of
# ours is (no internal helpers, no detail namespace, no anonymous namespace,
# no private part of the scoped guard).
set -euo pipefail
lib=$1
list=$(dirname "$0")/exported_symbols.txt
syms=$(nm -D --defined-only -C "$lib" | awk '{ $1=""; $2=""; sub(/^  /, ""); print }' | sort -u)
fail=0
while IFS= read -r want; do
  case "$want" in ''|'#'*) continue ;; esac
  if ! grep -qxF -- "$want" <<<"$syms"; then
    echo "missing export: $want"; fail=1
  fi
done <"$list"
# Everything exported must be one of the public families.
allowed='^(DBBACKUP_FRAME::|FrameUtil::|NSTE_util::|CFrameStoreProc::|(vtable|typeinfo|typeinfo name) for (DBBACKUP_FRAME::|FrameUtil::|NSTE_util::|CFrameStoreProc)|cmdcode___[0-9]+$)'
while IFS= read -r s; do
  [ -z "$s" ] && continue
  if ! grep -qE "$allowed" <<<"$s"; then echo "unexpected export: $s"; fail=1; fi
  if grep -qE '(::detail::|anonymous namespace|CDBBackupGuardImpl)' <<<"$s"; then echo "internal symbol exported: $s"; fail=1; fi
done <<<"$syms"
exit $fail
