#!/usr/bin/env bash
# The systemd units of contrib/systemd/ pass `systemd-analyze verify` with
# no finding, the service pointing at the dbbackupctl of this build. Exits
# 77 (skipped) when systemd-analyze is not on the machine.
#
#   systemd_units_test.sh SOURCE_DIR PROGRAM_DIR WORK_DIR
set -euo pipefail
src=$1
bindir=$2
work=$3
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed (Debian: systemd); the units are not checked"
  exit 77
fi
[ -x "$bindir/dbbackupctl" ] || { echo "FAIL: no dbbackupctl in $bindir"; exit 1; }
rm -rf "$work"
mkdir -p "$work"
sed "s|@DBBACKUP_UNIT_BINDIR@|$bindir|g" "$src/contrib/systemd/dbbackup-nightly.service.in" \
  >"$work/dbbackup-nightly.service"
cp "$src/contrib/systemd/dbbackup-nightly.timer" "$work/"
! grep -n '@[A-Z_]*@' "$work/dbbackup-nightly.service" || { echo "FAIL: a placeholder is left in the service"; exit 1; }
# systemd-analyze only warns about unknown settings and values: any output
# is a finding.
cd "$work"
if ! out=$(systemd-analyze verify --man=no ./dbbackup-nightly.service ./dbbackup-nightly.timer 2>&1) ||
   [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify:"
  echo "$out"
  exit 1
fi
# The timer starts the service, and the service reads the settings the
# example file gives.
grep -qx 'Unit=dbbackup-nightly.service' dbbackup-nightly.timer || { echo "FAIL: the timer starts another unit"; exit 1; }
mapfile -t vars < <(grep -oE '[$][{][A-Z_]+[}]' dbbackup-nightly.service | tr -d '$''{}' | sort -u)
[ ${#vars[@]} -ge 3 ] || { echo "FAIL: the service reads ${#vars[@]} settings"; exit 1; }
for var in "${vars[@]}"; do
  grep -q "^$var=" "$src/contrib/systemd/dbbackup.default" || { echo "FAIL: dbbackup.default does not set $var"; exit 1; }
done
echo "the units pass systemd-analyze verify"
