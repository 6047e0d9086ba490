#!/usr/bin/env bash
# Checks the dynamic symbol table of one of our shared libraries (the
# platform library, the channel) against what its objects export:
#   - no name of the standard library (std::, __gnu_cxx::) or of ACE: their
#     template instantiations and inline vtables emitted here stay local
#     (platform/exports.map, channel/exports.map);
#   - none of the test controls (CaptureTraceSink, ScriptedBackupClock),
#     which live in the tests' own library;
#   - everything else the objects define with default visibility
#     (PLATFORM_EXPORT, CHANNEL_EXPORT) is exported, so exports.map leaves out
#     no family.
#
#   check_platform_exports.sh LIBRARY OBJECT...
# (an OBJECT argument may be a ;-separated list, as CMake passes one)
set -euo pipefail
lib=$1
shift
objects=()
for a in "$@"; do
  IFS=';' read -ra parts <<<"$a"
  objects+=("${parts[@]}")
done
foreign='^_Z(T[VIS]|Th[^_]*_|Tv[^_]*_)?N?[KVr]*(St|S[abiosd]|9__gnu_cxx|[0-9]+ACE_)|^_Z[0-9]+ACE_'
dynamic=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | sort -u)
fail=0
while IFS= read -r s; do
  [ -z "$s" ] && continue
  if grep -qE "$foreign" <<<"$s"; then echo "exported, but not ours: $(c++filt "$s")"; fail=1; fi
  case "$(c++filt "$s")" in
    *CaptureTraceSink*|*ScriptedBackupClock*) echo "test control exported: $(c++filt "$s")"; fail=1 ;;
  esac
done <<<"$dynamic"
# Defined, global or weak, default visibility: what the sources export.
exported=$(for o in "${objects[@]}"; do readelf -sW "$o"; done |
  awk '$5 ~ /^(GLOBAL|WEAK)$/ && $6 == "DEFAULT" && $7 != "UND" && $4 != "FILE" && $4 != "SECTION" { print $8 }' |
  grep -vE "$foreign" | sort -u)
[ -n "$exported" ] || { echo "no exported symbols in the objects"; exit 1; }
while IFS= read -r s; do
  if ! grep -qxF -- "$s" <<<"$dynamic"; then echo "exported in the sources, missing from $lib: $(c++filt "$s")"; fail=1; fi
done <<<"$exported"
echo "$(wc -l <<<"$dynamic") dynamic symbols, none of the standard library's, ACE's or the test controls'"
exit $fail
