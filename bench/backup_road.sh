#!/usr/bin/env bash
# The backup road on SQLite databases of several sizes, side by side in one
# run on the same files (bench/README.md, "The backup road"). For each size:
#
#   1. cp of the database file, and cp + fsync (checkpointed first, so the
#      file is the whole database);
#   2. sqlite3 DB ".backup OUT" and sqlite3 DB "VACUUM INTO 'OUT'";
#   3. dbbackupctl backup across two hosts, three workers each, writing into
#      the database all along: the whole run; the hold (released_at_ms -
#      clean_at_ms of the report); and the applications' write gap, from the
#      hosts' own rows: the last row written before the clean answer to the
#      first one written after it. With the hosts' prompt wake on (their
#      default) and off (--no-prompt-wake), when the host knows that option.
#
#   bench/backup_road.sh [BUILD_DIR]      (default: build-bench, built by ./dev bench)
#
# DBBACKUP_BENCH_SIZES_MB sets the sizes (default "256 1024 4096"),
# DBBACKUP_BENCH_DIR the directory (default $TMPDIR or /tmp; it needs room for
# about twice the largest size), DBBACKUP_BENCH_RUNS the runs of each method
# (default 3; medians and minima are reported). Everything goes into a new
# directory there, removed at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
if [ -z "${1:-}" ]; then
  "$root/dev" bench --benchmark_filter='^$' >/dev/null
fi
host_bin=$build/tools/dbbackup-host
ctl_bin=$build/tools/dbbackupctl
sizes=${DBBACKUP_BENCH_SIZES_MB:-256 1024 4096}
runs=${DBBACKUP_BENCH_RUNS:-3}
for bin in "$host_bin" "$ctl_bin"; do
  [ -x "$bin" ] || { echo "backup_road: $bin is missing (./dev bench builds it)" >&2; exit 2; }
done
for tool in sqlite3 jq; do
  command -v "$tool" >/dev/null || { echo "backup_road: $tool is missing" >&2; exit 2; }
done

dir=$(mktemp -d "${DBBACKUP_BENCH_DIR:-${TMPDIR:-/tmp}}/dbbackup-road-XXXXXX")
db=$dir/app.db
pids=()
# shellcheck source=tools/drill-lib.sh  # the path is relative to this script; checked from the source root
. "$root/tools/drill-lib.sh"
cleanup() { stop_hosts; rm -rf "$dir"; }
trap cleanup EXIT

now_ms() { printf '%s' "$((${EPOCHREALTIME/./} / 1000))"; }
# "min / median" of the numbers on stdin (ms), in seconds or ms.
min_median_s() { sort -n | awk '{ v[NR] = $1 } END { printf "%.2f / %.2f s", v[1] / 1000, v[int((NR + 1) / 2)] / 1000 }'; }
min_median_ms() { sort -n | awk '{ v[NR] = $1 } END { printf "%d / %d ms", v[1], v[int((NR + 1) / 2)] }'; }

wake_modes=(on)
if "$host_bin" --help 2>&1 | grep -q -- '--no-prompt-wake'; then
  wake_modes+=(off)
else
  echo "backup_road: this dbbackup-host has no --no-prompt-wake; only its default is measured" >&2
fi

# time_runs NAME COMMAND...: runs COMMAND $runs times, removing $dir/out.db
# after each; prints the times in ms, one a line, into $dir/NAME.times.
time_runs() {
  local name=$1 t0 t1
  shift
  : >"$dir/$name.times"
  for _ in $(seq "$runs"); do
    rm -f "$dir/out.db"
    t0=$(now_ms)
    "$@"
    t1=$(now_ms)
    echo $((t1 - t0)) >>"$dir/$name.times"
  done
  rm -f "$dir/out.db"
}
copy_and_sync() { cp "$db" "$dir/out.db" && sync "$dir/out.db"; }

# start_hosts [OPTIONS...]: host1 and host2, three workers each.
start_hosts() {
  local name
  for name in host1 host2; do
    "$host_bin" --socket "$dir/$name.sock" --db "$db" --name "$name" --workers 3 \
      --trace-file "$dir/$name.trace" "$@" 2>"$dir/$name.err" &
    pids+=($!)
  done
  for name in host1 host2; do
    for _ in $(seq 100); do [ -S "$dir/$name.sock" ] && break; sleep 0.1; done
  done
}

# The first row the hosts wrote after MS, waiting up to 20 s for it.
first_row_after() {
  local ms=$1 row=""
  for _ in $(seq 200); do
    row=$(sqlite3 "$db" "SELECT MIN(written_at) FROM work_rows WHERE written_at > $ms")
    [ -n "$row" ] && break
    sleep 0.1
  done
  printf '%s' "$row"
}

results=()
for mb in $sizes; do
  echo "== $mb MB"
  rm -f "$db" "$db-wal" "$db-shm"
  sqlite3 "$db" >/dev/null <<SQL
PRAGMA journal_mode=WAL;
CREATE TABLE ballast(id INTEGER PRIMARY KEY, data BLOB);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $((mb * 256)))
INSERT INTO ballast(data) SELECT randomblob(3800) FROM n;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
  size=$(stat -c %s "$db")
  echo "   $(awk -v b="$size" 'BEGIN { printf "%.0f", b / 1048576 }') MiB"
  cat "$db" >/dev/null  # every method starts from the page cache

  time_runs cp cp "$db" "$dir/out.db"
  time_runs cpsync copy_and_sync
  time_runs backup sqlite3 "$db" ".backup '$dir/out.db'"
  time_runs vacuum sqlite3 "$db" "VACUUM INTO '$dir/out.db'"
  line="$mb|$(min_median_s <"$dir/cp.times")|$(min_median_s <"$dir/cpsync.times")"
  line+="|$(min_median_s <"$dir/backup.times")|$(min_median_s <"$dir/vacuum.times")"

  for wake in "${wake_modes[@]}"; do
    stop_hosts
    options=()
    [ "$wake" = off ] && options=(--no-prompt-wake)
    start_hosts "${options[@]}"
    sleep 1  # the workers are writing
    : >"$dir/run.times"
    : >"$dir/hold.times"
    : >"$dir/gap.times"
    : >"$dir/wal.growth"
    for run in $(seq "$runs"); do
      out=$dir/backup-$run.db
      t0=$(now_ms)
      set +e
      "$ctl_bin" backup --db "$db" --out "$out" --socket "host1=$dir/host1.sock" \
        --socket "host2=$dir/host2.sock" --json --quiet >"$dir/report.json" 2>"$dir/ctl.err"
      code=$?
      set -e
      t1=$(now_ms)
      [ "$code" -eq 0 ] || { echo "backup_road: the controller exited $code" >&2; cat "$dir/report.json" "$dir/ctl.err" >&2; exit 1; }
      clean=$(jq '.clean_at_ms' "$dir/report.json")
      echo $((t1 - t0)) >>"$dir/run.times"
      jq '.released_at_ms - .clean_at_ms' "$dir/report.json" >>"$dir/hold.times"
      jq '.database.wal_bytes_at_end - .database.wal_bytes_at_snapshot' "$dir/report.json" >>"$dir/wal.growth"
      after=$(first_row_after "$clean")
      before=$(sqlite3 "$db" "SELECT MAX(written_at) FROM work_rows WHERE written_at <= $clean")
      [ -n "$after" ] || { echo "backup_road: the hosts wrote nothing after the backup" >&2; exit 1; }
      echo $((after - before)) >>"$dir/gap.times"
      rm -f "$out" "$out.manifest.json"
    done
    wal=$(sort -n "$dir/wal.growth" | tail -1)
    echo "   prompt wake $wake: run $(min_median_s <"$dir/run.times"), hold $(min_median_ms <"$dir/hold.times")," \
      "write gap $(min_median_s <"$dir/gap.times"), WAL growth during the copy up to $((wal / 1024)) KiB"
    results+=("$line|$wake|$(min_median_s <"$dir/run.times")|$(min_median_ms <"$dir/hold.times")|$(min_median_s <"$dir/gap.times")|$((wal / 1024)) KiB")
    # The median hold of each size, for the ratio below.
    [ "$wake" = on ] && echo "$mb $(sort -n "$dir/hold.times" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')" >>"$dir/holds"
  done
  stop_hosts
  rm -f "$db" "$db-wal" "$db-shm"
done

echo
echo "== results (min / median of $runs runs; 2 hosts x 3 workers writing)"
echo "| MB | cp | cp + fsync | sqlite3 .backup | VACUUM INTO | prompt wake | dbbackupctl backup | hold | write gap | WAL growth |"
echo "|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|"
for line in "${results[@]}"; do echo "| ${line//|/ | } |"; done
echo
awk 'NR == 1 { first = $2; size = $1 } { last = $2; lsize = $1 }
     END { if (NR > 1) printf "median hold at %s MB / at %s MB: %.2f (target: at most 1.5)\n", lsize, size, last / (first > 0 ? first : 1) }' \
  "$dir/holds"
