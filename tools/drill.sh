#!/usr/bin/env bash
# A backup drill on one machine: a fresh database, two example hosts with a
# few workers each, and the controller driving one backup across them.
#
#   tools/drill.sh clean   BUILD_DIR   every host gets clean; the copy is taken
#   tools/drill.sh timeout BUILD_DIR   one host runs a function that never checks
#                                      for a backup; it answers the application
#                                      time-out and no copy is taken
#
# Everything goes into a new directory under $TMPDIR (or /tmp), which is kept
# so that the backup and the trace files can be looked at afterwards.
set -euo pipefail
# shellcheck source=tools/drill-lib.sh  # the path is relative to this script; checked from the source root
. "$(dirname "$0")/drill-lib.sh"

mode=${1:-}
build=${2:-}
case "$mode" in clean|timeout) ;; *) echo "usage: $0 clean|timeout BUILD_DIR" >&2; exit 2 ;; esac
[ -n "$build" ] || { echo "usage: $0 clean|timeout BUILD_DIR" >&2; exit 2; }
host_bin=$build/tools/dbbackup-host
ctl_bin=$build/tools/dbbackupctl

dir=$(mktemp -d "${TMPDIR:-/tmp}/dbbackup-drill-XXXXXX")
db=$dir/app.db
out=$dir/backup.db
pids=()

trap stop_hosts EXIT

# start_host NAME PROC_ID [extra options...]
start_host() {
  local name=$1 proc_id=$2
  shift 2
  "$host_bin" --socket "$dir/$name.sock" --db "$db" --name "$name" --proc-id "$proc_id" \
    --proc-handle "$proc_id" --workers 3 --rows-per-function 5 --pause-ms 20 \
    --trace-file "$dir/$name.trace" "$@" 2>"$dir/$name.log" &
  pids+=($!)
}

if [ "$mode" = timeout ]; then
  # The hosts poll the backup clock every 3 s instead of every 30 s, and the
  # backup is dated 590 s back, so the application time-out (600 s) comes
  # within a few polls.
  export DBBACKUP_LOGTASK_PERIOD_UNIT_MS=100
  ago=590
  say "time-out drill in $dir: host2 runs a stubborn function"
  start_host host1 101
  start_host host2 102 --stubborn
else
  ago=0
  say "clean drill in $dir"
  start_host host1 101
  start_host host2 102
fi
wait_for_socket "$dir/host1.sock"
wait_for_socket "$dir/host2.sock"
sleep 2
"$ctl_bin" status --socket "$dir/host1.sock" --socket "$dir/host2.sock" --db "$db"

say "dbbackupctl backup"
set +e
"$ctl_bin" backup --db "$db" --out "$out" --ago "$ago" --json \
  --socket "host1=$dir/host1.sock" --socket "host2=$dir/host2.sock" | tee "$dir/report.json"
rc=${PIPESTATUS[0]}
set -e
echo "dbbackupctl exit code: $rc"

# report_ms FIELD: a Unix ms field of the report, empty when null.
report_ms() { awk -v key="\"$1\":" '$1 == key { gsub(/[ ,]/, "", $2); if ($2 != "null") print $2; exit }' "$dir/report.json"; }

say "after the backup: the workers write again"
clean_ms=$(report_ms clean_at_ms)
released_ms=$(report_ms released_at_ms)
if [ -n "$clean_ms" ] && [ -n "$released_ms" ]; then
  # The write gap, from the hosts' own rows: the last one written before the
  # clean answer to the first one after it (none is written while held).
  first_after=""
  for _ in $(seq 1 100); do
    first_after=$(sqlite3 "$db" "SELECT MIN(written_at) FROM work_rows WHERE written_at > $clean_ms")
    [ -n "$first_after" ] && break
    sleep 0.1
  done
  last_before=$(sqlite3 "$db" "SELECT MAX(written_at) FROM work_rows WHERE written_at <= $clean_ms")
  echo "hosts held $((released_ms - clean_ms)) ms (clean_at_ms to released_at_ms)"
  if [ -n "$first_after" ] && [ -n "$last_before" ]; then
    echo "the applications' write gap: $((first_after - last_before)) ms (last row before the clean answer to the first one after it)"
  fi
fi
sleep 1
"$ctl_bin" status --db "$db"

say "stopping the hosts"
stop_hosts
cat "$dir/host1.log" "$dir/host2.log"

if [ "$mode" = timeout ]; then
  say "why host2 timed out: the functions that held it up, from the controller's report"
  # hosts[].holding: the handles that were running and not suspended when the
  # controller asked the host, before it released it.
  # The report's keys come in alphabetical order: a host's holding before its name.
  holding=$(awk '
    /"holding": \[$/         { inside = 1; handles = ""; next }
    inside && /\]/           { inside = 0; next }
    inside                   { gsub(/[", ]/, ""); handles = handles " " $0 }
    /"name": /               { gsub(/[",]/, "", $2); if (handles != "") print $2 ":" handles; handles = "" }' \
    "$dir/report.json")
  echo "${holding:-(none named)}"
  # The host traced its own listing at the time-out: the same handles.
  for handle in $(echo "$holding" | awk '$1 == "host2:" { $1 = ""; print }'); do
    if grep -q "m_vecAppFuncHandle\]\[\]: $handle\$" "$dir/host2.trace"; then
      echo "  $handle is in host2's trace at its time-out, too"
    fi
  done
  say "files"
  echo "no backup was taken: $([ -e "$out" ] && echo "UNEXPECTED: $out exists" || echo "$out does not exist")"
  echo "trace files: $dir/host1.trace $dir/host2.trace"
  # It succeeds when the controller refused the backup for the time-out and
  # named the stubborn function under host2.
  grep -q '"answer": 1207888202' "$dir/report.json" && grep -q '"result": "timeout"' "$dir/report.json" &&
    echo "$holding" | grep -q '^host2: StubbornWriter_' && [ "$rc" -ne 0 ] && [ ! -e "$out" ]
else
  say "reliable events of the hosts during the backup"
  grep -h 'reliable events' "$dir/host1.trace" "$dir/host2.trace" || true
  say "the backup, checked against its manifest"
  "$ctl_bin" verify "$out"
  "$ctl_bin" status --db "$out"
  say "files"
  echo "backup:      $out"
  echo "manifest:    $out.manifest.json"
  echo "trace files: $dir/host1.trace $dir/host2.trace"
  exit "$rc"
fi
