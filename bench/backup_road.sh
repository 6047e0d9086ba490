#!/usr/bin/env bash
# The backup road on one large SQLite database, side by side in one run on
# the same file (bench/README.md, "The backup road"):
#
#   1. cp + fsync of the database file (checkpointed first, so the file is
#      the whole database);
#   2. sqlite3 DB ".backup OUT";
#   3. the controller's copy (TakeCopy) idle and under a writer that nobody
#      quiesced, the copy candidates and VerifyCopy (dbf_bench);
#   4. dbbackupctl backup across two hosts writing into the database: the
#      whole run and the time the hosts are held (from the last clean answer
#      to the last cancel sent).
#
#   bench/backup_road.sh [BUILD_DIR]      (default: build-bench, built by ./dev bench)
#
# DBBACKUP_BENCH_DB_MB sets the size (default 1024), DBBACKUP_BENCH_DIR the
# directory (default $TMPDIR or /tmp), DBBACKUP_BENCH_RUNS the controller
# runs (default 3). Everything goes into a new directory there, removed at
# the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
if [ -z "${1:-}" ]; then
  "$root/dev" bench --benchmark_filter='^$' >/dev/null
fi
host_bin=$build/tools/dbbackup-host
ctl_bin=$build/tools/dbbackupctl
bench_bin=$build/bench/dbf_bench
megabytes=${DBBACKUP_BENCH_DB_MB:-1024}
runs=${DBBACKUP_BENCH_RUNS:-3}
for bin in "$host_bin" "$ctl_bin" "$bench_bin"; do
  [ -x "$bin" ] || { echo "backup_road: $bin is missing (./dev bench builds it)" >&2; exit 2; }
done
command -v sqlite3 >/dev/null || { echo "backup_road: sqlite3 is missing" >&2; exit 2; }

dir=$(mktemp -d "${DBBACKUP_BENCH_DIR:-${TMPDIR:-/tmp}}/dbbackup-road-XXXXXX")
db=$dir/app.db
pids=()
# shellcheck source=tools/drill-lib.sh  # the path is relative to this script; checked from the source root
. "$root/tools/drill-lib.sh"
cleanup() { stop_hosts; rm -rf "$dir"; }
trap cleanup EXIT

now() { printf '%s' "${EPOCHREALTIME/./}"; }                       # microseconds
seconds() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1e6 }'; }
# Each line of stdin with the time it arrived, in microseconds.
stamp() { local line; while IFS= read -r line; do printf '%s %s\n' "$(now)" "$line"; done; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "== making a database of about $megabytes MB in $dir"
sqlite3 "$db" >/dev/null <<SQL
PRAGMA journal_mode=WAL;
CREATE TABLE ballast(id INTEGER PRIMARY KEY, data BLOB);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $((megabytes * 256)))
INSERT INTO ballast(data) SELECT randomblob(3800) FROM n;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
size=$(stat -c %s "$db")
echo "   $(awk -v b="$size" 'BEGIN { printf "%.0f", b / 1048576 }') MiB"
cat "$db" >/dev/null  # every method starts from the page cache

echo "== cp + fsync"
cp_times=()
for _ in 1 2 3; do
  t0=$(now); cp "$db" "$dir/cp.db"; sync "$dir/cp.db"; t1=$(now)
  cp_times+=($((t1 - t0))); rm -f "$dir/cp.db"
done
cp_us=$(printf '%s\n' "${cp_times[@]}" | median)
echo "   median $(seconds "$cp_us") s"

echo "== sqlite3 .backup"
cli_times=()
for _ in 1 2 3; do
  t0=$(now); sqlite3 "$db" ".backup '$dir/cli.db'"; t1=$(now)
  cli_times+=($((t1 - t0))); rm -f "$dir/cli.db"
done
cli_us=$(printf '%s\n' "${cli_times[@]}" | median)
echo "   median $(seconds "$cli_us") s"

echo "== the controller's copy (dbf_bench, 3 iterations each)"
DBBACKUP_BENCH_DB=$db DBBACKUP_BENCH_DIR=$dir "$bench_bin" \
  --benchmark_filter='BM_Copy/(OneStep|HeldSteps4096)|BM_TakeCopy|BM_VerifyCopy' \
  --benchmark_format=console 2>/dev/null | tee "$dir/copy_bench.txt" | grep BM_
ms_of() { awk -v name="$1" '$1 ~ name { print $2; exit }' "$dir/copy_bench.txt"; }
take_idle_ms=$(ms_of 'BM_TakeCopy/idle')
take_writer_ms=$(ms_of 'BM_TakeCopy/writer')

echo "== dbbackupctl backup across two hosts ($runs runs)"
for name in host1 host2; do
  "$host_bin" --socket "$dir/$name.sock" --db "$db" --name "$name" --workers 3 \
    --trace-file "$dir/$name.trace" 2>"$dir/$name.err" &
  pids+=($!)
done
for name in host1 host2; do
  for _ in $(seq 100); do [ -S "$dir/$name.sock" ] && break; sleep 0.1; done
done
json=false
if "$ctl_bin" backup --help 2>&1 | grep -q -- '--json'; then json=true; fi
run_times=()
held_times=()
for run in $(seq "$runs"); do
  out=$dir/backup-$run.db
  args=(backup --db "$db" --out "$out" --socket "host1=$dir/host1.sock" --socket "host2=$dir/host2.sock")
  $json && args+=(--json)
  t0=$(now)
  set +e
  "$ctl_bin" "${args[@]}" > >(stamp >"$dir/ctl-$run.out") 2> >(stamp >"$dir/ctl-$run.err")
  code=$?
  set -e
  t1=$(now)
  sleep 0.2  # the stampers finish their last lines
  [ "$code" -eq 0 ] || { echo "backup_road: the controller exited $code" >&2; cat "$dir/ctl-$run.out" "$dir/ctl-$run.err" >&2; exit 1; }
  run_times+=($((t1 - t0)))
  clean_ms=""
  released_ms=""
  if $json; then
    report=$(cut -d' ' -f2- "$dir/ctl-$run.out")
    clean_ms=$(jq -r '.clean_at_ms // empty' <<<"$report" 2>/dev/null || true)
    released_ms=$(jq -r '.released_at_ms // empty' <<<"$report" 2>/dev/null || true)
  fi
  if [ -n "$clean_ms" ] && [ -n "$released_ms" ]; then
    held_times+=($(((released_ms - clean_ms) * 1000)))
    how="the report's clean_at_ms and released_at_ms"
  else
    # Without those fields: from the progress line that follows the last
    # clean answer to the report, which is printed once cancel went out.
    clean_us=$(awk '/every host is clean/ { print $1; exit }' "$dir/ctl-$run.err")
    report_us=$(awk 'NR == 1 { print $1 }' "$dir/ctl-$run.out")
    held_times+=($((report_us - clean_us)))
    how="arrival times of the progress line 'every host is clean' and of the report (printed after cancel)"
  fi
  rm -f "$out"
done
stop_hosts
run_us=$(printf '%s\n' "${run_times[@]}" | median)
held_us=$(printf '%s\n' "${held_times[@]}" | median)
echo "   whole run: median $(seconds "$run_us") s; hosts held: median $(seconds "$held_us") s"
echo "   (held measured from $how)"

echo
echo "== results (medians; $(awk -v b="$size" 'BEGIN { printf "%.0f", b / 1048576 }') MiB database)"
printf '%-52s %10s\n' "method" "seconds"
printf '%-52s %10s\n' "cp + fsync" "$(seconds "$cp_us")"
printf '%-52s %10s\n' "sqlite3 .backup" "$(seconds "$cli_us")"
printf '%-52s %10s\n' "TakeCopy, idle" "$(awk -v m="$take_idle_ms" 'BEGIN { printf "%.2f", m / 1000 }')"
printf '%-52s %10s\n' "TakeCopy, writer not quiesced" "$(awk -v m="$take_writer_ms" 'BEGIN { printf "%.2f", m / 1000 }')"
printf '%-52s %10s\n' "dbbackupctl backup, whole run" "$(seconds "$run_us")"
printf '%-52s %10s\n' "dbbackupctl backup, hosts held" "$(seconds "$held_us")"
echo
awk -v held="$held_us" -v cli="$cli_us" 'BEGIN { printf "hosts held / sqlite3 .backup: %.2f (target: at most 1)\n", held / cli }'
awk -v w="$take_writer_ms" -v i="$take_idle_ms" 'BEGIN { printf "TakeCopy under a writer / idle: %.2f (target: at most 2)\n", w / i }'
