#!/usr/bin/env bash
# A backup drill across hosts on one shared PostgreSQL server: the test
# server (tools/pgfixture.sh), three example hosts, each under its own name
# as if on a machine of its own, whose backup clock and whose work both live
# in that server, and the controller taking one backup of it with
# pg_basebackup. Everything is stopped at the end, also when the drill fails.
#
#   tools/drill-pg.sh BUILD_DIR
#
# The drill's files (the backup, reports, traces) go into a new directory
# under $TMPDIR (or /tmp), which is kept; the server's own directory is
# removed with it.
set -euo pipefail

build=${1:-}
[ -n "$build" ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
host_bin=$build/tools/dbbackup-host
ctl_bin=$build/tools/dbbackupctl
# shellcheck source=tools/drill-lib.sh  # the path is relative to this script; checked from the source root
. "$(dirname "$0")/drill-lib.sh"
# shellcheck source=tools/pgdrill-lib.sh  # the path is relative to this script; checked from the source root
. "$(dirname "$0")/pgdrill-lib.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/dbbackup-drill-pg-XXXXXX")
# The server's user (postgres, when the drill runs as root) must reach its
# directory inside; others may pass through but not list.
chmod 0711 "$dir"
out=$dir/backup
pids=()

stop_all() {
  stop_hosts
  pg_drill_stop
}
trap stop_all EXIT

say "PostgreSQL drill in $dir: starting the server"
pg_drill_start "$dir/pg"
db=$PG_TCP_URI
echo "server: $db (password from $PGPASSFILE)"

# start_host NAME PROC_ID
start_host() {
  local name=$1 proc_id=$2
  "$host_bin" --socket "$dir/$name.sock" --db "$db" --name "$name" --proc-id "$proc_id" \
    --proc-handle "$proc_id" --workers 3 --rows-per-function 5 --pause-ms 20 \
    --trace-file "$dir/$name.trace" 2>"$dir/$name.log" &
  pids+=($!)
}

say "three hosts writing into the server"
for n in 1 2 3; do start_host "host$n" "10$n"; done
for n in 1 2 3; do wait_for_socket "$dir/host$n.sock"; done
sleep 2
"$ctl_bin" status --socket "$dir/host1.sock" --socket "$dir/host2.sock" --socket "$dir/host3.sock" --db "$db"

say "dbbackupctl backup (base backup first, hosts held for the restore point only, restore check)"
set +e
"$ctl_bin" backup --db "$db" --out "$out" --json --verify=restore \
  --socket "host1=$dir/host1.sock" --socket "host2=$dir/host2.sock" --socket "host3=$dir/host3.sock" \
  | tee "$dir/report.json"
rc=${PIPESTATUS[0]}
set -e
echo "dbbackupctl exit code: $rc"

say "after the backup: the workers write again"
show_pg_hold_and_gap "$dir/report.json"
"$ctl_bin" status --db "$db"

say "the verified backup"
show_pg_backup "$out"

say "stopping the hosts and the server"
stop_all
cat "$dir/host1.log" "$dir/host2.log" "$dir/host3.log"
echo "backup:      $out"
echo "report:      $dir/report.json"
echo "trace files: $dir/host1.trace $dir/host2.trace $dir/host3.trace"
exit "$rc"
