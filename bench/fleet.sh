#!/usr/bin/env bash
# The backup road across many hosts (bench/README.md, "Many hosts"): 1, 16,
# 64 and 256 dbbackup-host processes, one worker each, on one small SQLite
# database, and dbbackupctl backup across all of them, over Unix sockets and
# over TLS on loopback. Per run, from the --json report and the run's wall
# time:
#
#   hold      released_at_ms - clean_at_ms: from the slowest host's clean
#             answer to the last cancel sent, and of it the part before
#             snapshot_at_ms (the rest is the release);
#   after     from the slowest host's clean answer (clean_at_ms) to the
#             controller's exit: its work beyond that answer (snapshot,
#             release, copy, verification, manifest, report);
#   overhead  the controller's whole run less the slowest host's wait_ms:
#             also the checks of every host before the announcement.
#
#   bench/fleet.sh [BUILD_DIR]      (default: build-bench, built by ./dev bench)
#
# DBBACKUP_FLEET_SIZES (default "1 16 64 256"), DBBACKUP_FLEET_RUNS (runs per
# size, default 3), DBBACKUP_FLEET_TLS (1: also over TLS, the default; 0:
# Unix sockets only), DBBACKUP_BENCH_DIR (default $TMPDIR or /tmp).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
if [ -z "${1:-}" ]; then
  "$root/dev" bench --benchmark_filter='^$' >/dev/null
fi
host_bin=$build/tools/dbbackup-host
ctl_bin=$build/tools/dbbackupctl
sizes=${DBBACKUP_FLEET_SIZES:-1 16 64 256}
runs=${DBBACKUP_FLEET_RUNS:-3}
with_tls=${DBBACKUP_FLEET_TLS:-1}
for bin in "$host_bin" "$ctl_bin"; do
  [ -x "$bin" ] || { echo "fleet: $bin is missing (./dev bench builds it)" >&2; exit 2; }
done
command -v jq >/dev/null || { echo "fleet: jq is missing" >&2; exit 2; }
# shellcheck source=tools/cluster-lib.sh  # the path is relative to this script; checked from the source root
. "$root/tools/cluster-lib.sh"

dir=$(mktemp -d "${DBBACKUP_BENCH_DIR:-${TMPDIR:-/tmp}}/dbbackup-fleet-XXXXXX")
db=$dir/app.db
pids=()
stop_hosts() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
cleanup() { stop_hosts; rm -rf "$dir"; }
trap cleanup EXIT
# 256 hosts and the controller's connections to each.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

now_ms() { printf '%s' "$((${EPOCHREALTIME/./} / 1000))"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

if [ "$with_tls" = 1 ]; then
  cluster_make_certs "$dir/pki" "fleethost=127.0.0.1" >/dev/null
fi

# start_hosts N MODE: N hosts, one worker each; their addresses, one
# NAME=ADDRESS a line, in $dir/hosts.
start_hosts() {
  local n=$1 mode=$2 i listen line
  : >"$dir/hosts"
  for i in $(seq 1 "$n"); do
    if [ "$mode" = tls ]; then
      listen=(--listen "tls://127.0.0.1:0" --tls-cert "$dir/pki/fleethost.pem" --tls-key "$dir/pki/fleethost.key"
              --tls-ca "$dir/pki/ca.pem" --allow-client "CN=dbbackupctl")
    else
      listen=(--listen "$dir/h$i.sock")
    fi
    "$host_bin" "${listen[@]}" --db "$db" --name "h$i" --proc-id "$i" --proc-handle "$i" --workers 1 \
      --pause-ms 200 --trace-file /dev/null 2>"$dir/h$i.log" &
    pids+=($!)
  done
  for i in $(seq 1 "$n"); do
    for _ in $(seq 1 300); do
      if [ "$mode" = tls ]; then
        line=$(grep -o 'serving tls://[^ ,]*' "$dir/h$i.log" 2>/dev/null || true)
        [ -n "$line" ] && { echo "h$i=${line#serving }" >>"$dir/hosts"; break; }
      else
        [ -S "$dir/h$i.sock" ] && { echo "h$i=$dir/h$i.sock" >>"$dir/hosts"; break; }
      fi
      sleep 0.1
    done
  done
  [ "$(wc -l <"$dir/hosts")" -eq "$n" ] || { echo "fleet: not every host came up" >&2; cat "$dir"/h*.log >&2; exit 1; }
}

results=()
modes=(unix)
[ "$with_tls" = 1 ] && modes+=(tls)
for mode in "${modes[@]}"; do
  for n in $sizes; do
    rm -f "$db" "$db-wal" "$db-shm"
    start_hosts "$n" "$mode"
    ctl_env=()
    [ "$mode" = tls ] && ctl_env=(DBBACKUPCTL_TLS_CERT="$dir/pki/dbbackupctl.pem"
                                  DBBACKUPCTL_TLS_KEY="$dir/pki/dbbackupctl.key" DBBACKUPCTL_TLS_CA="$dir/pki/ca.pem")
    holds=()
    snaps=()
    afters=()
    overheads=()
    for run in $(seq 1 "$runs"); do
      out=$dir/backup-$run.db
      t0=$(now_ms)
      set +e
      env "${ctl_env[@]}" "$ctl_bin" backup --db "$db" --out "$out" --hosts "$dir/hosts" --json --quiet \
        >"$dir/report.json" 2>"$dir/ctl.err"
      code=$?
      set -e
      t1=$(now_ms)
      [ "$code" -eq 0 ] || { echo "fleet: the controller exited $code" >&2; cat "$dir/ctl.err" >&2; exit 1; }
      holds+=("$(jq '.released_at_ms - .clean_at_ms' "$dir/report.json")")
      snaps+=("$(jq '.snapshot_at_ms - .clean_at_ms' "$dir/report.json")")
      afters+=("$(jq --argjson exit "$t1" '$exit - .clean_at_ms' "$dir/report.json")")
      overheads+=("$(jq --argjson wall "$((t1 - t0))" '$wall - ([.hosts[].wait_ms] | max)' "$dir/report.json")")
      rm -f "$out" "$out.manifest.json"
    done
    stop_hosts
    hold=$(printf '%s\n' "${holds[@]}" | median)
    snap=$(printf '%s\n' "${snaps[@]}" | median)
    after=$(printf '%s\n' "${afters[@]}" | median)
    overhead=$(printf '%s\n' "${overheads[@]}" | median)
    echo "$mode $n hosts: hold ${holds[*]} ms (of it to the snapshot ${snaps[*]}), after the answer ${afters[*]} ms," \
      "overhead ${overheads[*]} ms"
    results+=("$mode $n $hold $snap $after $overhead")
  done
done

echo
echo "== results (medians of $runs runs, ms)"
printf '%-6s %6s %8s %10s %8s %10s\n' "via" "hosts" "hold" "snapshot" "after" "overhead"
for line in "${results[@]}"; do
  read -r mode n hold snap after overhead <<<"$line"
  printf '%-6s %6s %8s %10s %8s %10s\n' "$mode" "$n" "$hold" "$snap" "$after" "$overhead"
done
echo "hold: clean_at_ms to released_at_ms; snapshot: clean_at_ms to snapshot_at_ms (the rest is the release:"
echo "clearing the announcement and cancel to every host); after: clean_at_ms to the controller's exit;"
echo "overhead: the whole run less the slowest wait_ms"
