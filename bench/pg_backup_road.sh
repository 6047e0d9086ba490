#!/usr/bin/env bash
# The backup road on a PostgreSQL server of about 1 GB, side by side in one
# run on the same server (bench/README.md, "The backup road on PostgreSQL"):
#
#   1. pg_basebackup alone, with the controller's options (plain, WAL
#      streamed, fast checkpoint), three times;
#   2. dbbackupctl backup across two hosts writing into the server: the whole
#      run (base backup before the announcement, the hold for the restore
#      point, the WAL fetched after the release, pg_verifybackup), the time
#      the hosts are held (from the last clean answer to the last cancel
#      sent, as the report's clean_at_ms and released_at_ms say), and the
#      applications' write gap, from the hosts' own rows: the last row
#      written before the clean answer to the first row written after it.
#
#   bench/pg_backup_road.sh [BUILD_DIR]   (default: build-bench, built by ./dev bench)
#
# DBBACKUP_BENCH_DB_MB sets the size (default 1024), DBBACKUP_BENCH_DIR the
# directory (default $TMPDIR or /tmp), DBBACKUP_BENCH_RUNS the runs of each
# (default 3). The server (tools/pgfixture.sh) and everything else go into a
# new directory there, removed at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
if [ -z "${1:-}" ]; then
  "$root/dev" bench --benchmark_filter='^$' >/dev/null
fi
host_bin=$build/tools/dbbackup-host
ctl_bin=$build/tools/dbbackupctl
megabytes=${DBBACKUP_BENCH_DB_MB:-1024}
runs=${DBBACKUP_BENCH_RUNS:-3}
for bin in "$host_bin" "$ctl_bin"; do
  [ -x "$bin" ] || { echo "pg_backup_road: $bin is missing (./dev bench builds it)" >&2; exit 2; }
done
# shellcheck source=tools/pgdrill-lib.sh  # the path is relative to this script; checked from the source root
. "$root/tools/pgdrill-lib.sh"

dir=$(mktemp -d "${DBBACKUP_BENCH_DIR:-${TMPDIR:-/tmp}}/dbbackup-pgroad-XXXXXX")
chmod 0711 "$dir"  # the server's user reaches its directory inside
pids=()
# shellcheck source=tools/drill-lib.sh  # the path is relative to this script; checked from the source root
. "$root/tools/drill-lib.sh"
cleanup() { stop_hosts; pg_drill_stop; rm -rf "$dir"; }
trap cleanup EXIT

now() { printf '%s' "${EPOCHREALTIME/./}"; }  # microseconds
seconds() { awk -v us="$1" 'BEGIN { printf "%.3f", us / 1e6 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

pg_drill_start "$dir/pg"
psql() { "$PG_BINDIR/psql" -X -q -v ON_ERROR_STOP=1 "$PG_SOCKET_DSN" "$@"; }

echo "== making a database of about $megabytes MB"
# Rows of 900 bytes of text: below the size at which PostgreSQL compresses,
# so the table takes as much room as it holds.
psql -c "CREATE TABLE ballast AS SELECT g AS id, repeat(md5(g::text), 28) AS data
         FROM generate_series(1, $((megabytes * 1000))) AS g" -c "CHECKPOINT"
size_mb=$(psql -Atc "SELECT pg_database_size('postgres') / 1048576")
echo "   database: $size_mb MiB"

echo "== pg_basebackup alone ($runs runs)"
alone_times=()
for run in $(seq "$runs"); do
  t0=$(now)
  "$PG_BINDIR/pg_basebackup" -d "$PG_TCP_DSN" -D "$dir/alone-$run" -F p -X stream -c fast -w
  t1=$(now)
  alone_times+=($((t1 - t0)))
  rm -rf "$dir/alone-$run"
done
alone_us=$(printf '%s\n' "${alone_times[@]}" | median)
echo "   median $(seconds "$alone_us") s"

echo "== dbbackupctl backup across two hosts ($runs runs)"
for name in host1 host2; do
  "$host_bin" --socket "$dir/$name.sock" --db "$PG_TCP_URI" --name "$name" --workers 3 \
    --trace-file "$dir/$name.trace" 2>"$dir/$name.err" &
  pids+=($!)
done
for name in host1 host2; do
  for _ in $(seq 100); do [ -S "$dir/$name.sock" ] && break; sleep 0.1; done
done
sleep 1
run_times=()
held_times=()
gap_times=()
base_times=()
for run in $(seq "$runs"); do
  out=$dir/backup-$run
  t0=$(now)
  set +e
  "$ctl_bin" backup --db "$PG_TCP_URI" --out "$out" --json \
    --socket "host1=$dir/host1.sock" --socket "host2=$dir/host2.sock" >"$dir/ctl-$run.out" 2>"$dir/ctl-$run.err"
  code=$?
  set -e
  t1=$(now)
  [ "$code" -eq 0 ] || { echo "pg_backup_road: the controller exited $code" >&2; cat "$dir/ctl-$run.out" "$dir/ctl-$run.err" >&2; exit 1; }
  run_times+=($((t1 - t0)))
  clean_ms=$(jq -r '.clean_at_ms' "$dir/ctl-$run.out")
  released_ms=$(jq -r '.released_at_ms' "$dir/ctl-$run.out")
  held_times+=($(((released_ms - clean_ms) * 1000)))
  base_times+=($(($(jq -r '.database.base_backup_ms' "$dir/ctl-$run.out") * 1000)))
  gap_ms=""
  for _ in $(seq 300); do
    gap_ms=$(psql -Atc "SELECT (SELECT min(written_at) FROM work_rows WHERE written_at > $clean_ms)
                             - (SELECT max(written_at) FROM work_rows WHERE written_at <= $clean_ms)")
    [ -n "$gap_ms" ] && break
    sleep 0.1
  done
  [ -n "$gap_ms" ] || { echo "pg_backup_road: no row written after run $run" >&2; exit 1; }
  gap_times+=($((gap_ms * 1000)))
  rm -rf "$out" "$out.manifest.json"
  # The hosts poll the clock every 30 s: each run starts on hosts that
  # resumed, not ones still held by the last run's announcement.
  [ "$run" -lt "$runs" ] && sleep 31
done
stop_hosts
run_us=$(printf '%s\n' "${run_times[@]}" | median)
held_us=$(printf '%s\n' "${held_times[@]}" | median)
gap_us=$(printf '%s\n' "${gap_times[@]}" | median)
base_us=$(printf '%s\n' "${base_times[@]}" | median)
held_min_us=$(printf '%s\n' "${held_times[@]}" | sort -n | head -n 1)
echo "   whole run: median $(seconds "$run_us") s; hosts held: median $(seconds "$held_us") s;" \
  "write gap: median $(seconds "$gap_us") s"

echo
echo "== results (medians; $size_mb MiB database, $runs runs each)"
printf '%-52s %10s\n' "method" "seconds"
printf '%-52s %10s\n' "pg_basebackup alone" "$(seconds "$alone_us")"
printf '%-52s %10s\n' "dbbackupctl backup, whole run" "$(seconds "$run_us")"
printf '%-52s %10s\n' "dbbackupctl backup, its base backup (no host held)" "$(seconds "$base_us")"
printf '%-52s %10s\n' "dbbackupctl backup, hosts held" "$(seconds "$held_us")"
printf '%-52s %10s\n' "dbbackupctl backup, hosts held (min)" "$(seconds "$held_min_us")"
printf '%-52s %10s\n' "applications' write gap" "$(seconds "$gap_us")"
echo
awk -v held="$held_us" \
  'BEGIN { printf "hosts held: %.0f ms (target: at most 100 ms)\n", held / 1e3 }'
