#!/usr/bin/env bash
# A network partition during a backup, with real processes on separate
# network hosts of this machine (tools/cluster-lib.sh): the PostgreSQL test
# server and three hosts each in a network namespace of its own, the
# controller reaching the hosts over mutual TLS from the bridge's address.
#
# While the controller waits for the answers, nftables in host3's namespace
# drops everything between host3 and the controller; host3 still reaches the
# database. Then:
#   - the controller ends within its bound and reports host3 as not
#     reachable (no answer, or a call that failed, and a cancel that could
#     not be sent), no backup;
#   - it clears the announcement in the database and cancels host1 and
#     host2;
#   - host3, cut off from every command, reads the cleared announcement at
#     its next poll of the database and resumes its work by itself.
#
#   partition_test.sh HOST_BIN CTL_BIN
# Needs root (namespaces, nftables); exits 77 (skipped) otherwise.
set -euo pipefail

host_bin=$1
ctl_bin=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the partition test needs root for network namespaces and nftables"
  exit 77
fi
for tool in ip nft openssl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (./dev installs it)"; exit 77; }
done

tools_dir=$(cd "$(dirname "$0")/../../tools" && pwd)
# shellcheck source=tools/drill-lib.sh  # the path is relative to this script; checked from the source root
. "$tools_dir/drill-lib.sh"
# shellcheck source=tools/pgdrill-lib.sh  # the path is relative to this script; checked from the source root
. "$tools_dir/pgdrill-lib.sh"
# shellcheck source=tools/cluster-lib.sh  # the path is relative to this script; checked from the source root
. "$tools_dir/cluster-lib.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/dbbackup-partition-XXXXXX")
chmod 0711 "$dir"
pids=()
ctl_pid=""
failures=0

cleanup() {
  [ -z "$ctl_pid" ] || kill -TERM "$ctl_pid" 2>/dev/null || true
  stop_hosts
  pg_drill_stop
  cluster_net_down
  if [ "$failures" -eq 0 ]; then rm -rf "$dir"; else echo "files kept in $dir"; fi
}
trap cleanup EXIT
# A signal ends the script through its EXIT trap, which removes the network.
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# The hosts read the backup clock every 3 s instead of every 30 s; the
# controller derives its bounds from the same setting.
export DBBACKUP_LOGTASK_PERIOD_UNIT_MS=100

cluster_net_up 3
export PG_DRILL_RUN_IN="ip netns exec $cluster_db_ns"
export PGFIXTURE_ADDRESS=$cluster_db_ip PGFIXTURE_CLIENTS=$cluster_net
pg_drill_start "$dir/pg"
cluster_make_certs "$dir/pki" "host1=${cluster_host_ip[1]}" "host2=${cluster_host_ip[2]}" \
  "host3=${cluster_host_ip[3]}"

sql() { "$PG_BINDIR/psql" -X -A -t -q -d "$PG_TCP_DSN" -c "$1"; }

# host3 writes units of 10 s, so that it is still busy when it is cut off
# and its clean answer, if it comes, cannot arrive first.
for n in 1 2 3; do
  pause=20
  [ "$n" -eq 3 ] && pause=2000
  ip netns exec "${cluster_host_ns[$n]}" "$host_bin" --listen "tls://${cluster_host_ip[$n]}:7411" \
    --tls-cert "$dir/pki/host$n.pem" --tls-key "$dir/pki/host$n.key" --tls-ca "$dir/pki/ca.pem" \
    --allow-client "CN=dbbackupctl" --db "$PG_TCP_URI" --name "host$n" --proc-id "10$n" --proc-handle "10$n" \
    --workers 3 --rows-per-function 5 --pause-ms "$pause" --trace-file "$dir/host$n.trace" 2>"$dir/host$n.log" &
  pids+=($!)
done
for n in 1 2 3; do
  for i in $(seq 1 100); do
    grep -q "serving tls://" "$dir/host$n.log" && break
    sleep 0.1
  done
  grep -q "serving tls://" "$dir/host$n.log" || { fail "host$n does not serve: $(cat "$dir/host$n.log")"; exit 1; }
done

export DBBACKUPCTL_TLS_CERT=$dir/pki/dbbackupctl.pem DBBACKUPCTL_TLS_KEY=$dir/pki/dbbackupctl.key \
  DBBACKUPCTL_TLS_CA=$dir/pki/ca.pem
# Dated 565 s back: the hosts' application time-out (600) is 35 s away,
# long after host3 is clean, and the controller gives up at 600 plus its
# margin (one poll period and one step, 6 s).
ago=565
start=$(date +%s)
"$ctl_bin" backup --db "$PG_TCP_URI" --out "$dir/backup" --ago "$ago" \
  --socket "host1=tls://${cluster_host_ip[1]}:7411" --socket "host2=tls://${cluster_host_ip[2]}:7411" \
  --socket "host3=tls://${cluster_host_ip[3]}:7411" >"$dir/report.txt" 2>"$dir/progress.txt" &
ctl_pid=$!

# The cut: as soon as the controller waits for the answers.
for i in $(seq 1 400); do
  grep -q "sent clean-environment" "$dir/progress.txt" && break
  kill -0 "$ctl_pid" 2>/dev/null || break
  sleep 0.05
done
grep -q "sent clean-environment" "$dir/progress.txt" || { fail "the controller never waited: $(cat "$dir/progress.txt")"; exit 1; }
ip netns exec "${cluster_host_ns[3]}" nft -f - <<NFT
table inet partition {
  chain in { type filter hook input priority 0; policy accept; ip saddr $cluster_controller_ip drop; }
  chain out { type filter hook output priority 0; policy accept; ip daddr $cluster_controller_ip drop; }
}
NFT
echo "host3 (${cluster_host_ip[3]}) cut off from the controller (${cluster_controller_ip}) at $(( $(date +%s) - start )) s"
ip netns exec "${cluster_host_ns[3]}" "$PG_BINDIR/psql" -X -A -t -q -d "$PG_TCP_DSN" -c "SELECT 1" >/dev/null \
  || fail "host3's namespace does not reach the database after the cut"

# Its bound: the give-up clock less the date of the announcement, then the
# release with its quick calls (10 s to connect), and some slack.
bound=$(( 600 + 6 - ago + 10 + 15 ))
rc=""
for i in $(seq 1 $((bound * 10))); do
  if ! kill -0 "$ctl_pid" 2>/dev/null; then
    set +e; wait "$ctl_pid"; rc=$?; set -e
    break
  fi
  sleep 0.1
done
elapsed=$(( $(date +%s) - start ))
ctl_pid_left=$ctl_pid
ctl_pid=""
if [ -z "$rc" ]; then
  kill -TERM "$ctl_pid_left" 2>/dev/null || true
  fail "the controller did not end within ${bound} s"
fi
cleared_ms=$(( $(date +%s) * 1000 ))
echo "controller exit code ${rc:-none} after ${elapsed} s (bound ${bound} s)"
cat "$dir/report.txt"

[ "$rc" = 1 ] || fail "exit code ${rc:-none}, expected 1 (a host could not be asked)"
grep -Eq '^host3 +- +- +(no answer|unreachable) ' "$dir/report.txt" || fail "host3 is not reported as unreachable"
# The cancel column comes after the wait; a last column, when there is one,
# names what held a host up.
grep -Eq '^host3 .* [0-9.]+s +failed( |$)' "$dir/report.txt" || fail "a cancel to host3 is reported as sent"
grep -Eq '^host3 .* listing failed$' "$dir/report.txt" || fail "host3's listing is not reported as failed"
for n in 1 2; do
  grep -Eq "^host$n .*0 \\(clean\\) +[0-9.]+s +sent( |\$)" "$dir/report.txt" || fail "host$n was not cancelled"
done
grep -q "announcement cleared" "$dir/report.txt" || fail "the announcement is not reported cleared"
[ -d "$dir/backup" ] && fail "a backup was published"
[ "$(sql "SELECT count(*) FROM dbbackup_announcement")" = 0 ] || fail "the announcement is still in the database"

# host3 resumes by itself: every worker writes a unit after the clear (its
# next poll within 3 s, a wait step, then a 10 s unit).
resumed=""
for i in $(seq 1 60); do
  resumed=$(sql "SELECT count(DISTINCT worker) FROM work_rows WHERE host = 'host3' AND written_at > $cleared_ms")
  [ "$resumed" = 3 ] && break
  sleep 1
done
[ "$resumed" = 3 ] || fail "only ${resumed:-0} of host3's 3 workers wrote after the announcement was cleared"
echo "host3: ${resumed} workers wrote after the clear"
# ... after its functions were held in Suspend through the cut.
grep -q "Suspent\] strAppFuncHandle" "$dir/host3.trace" || fail "host3's functions were never held"
grep -q "Suspent\] resume" "$dir/host3.trace" || fail "host3's held functions never resumed"

if [ "$failures" -ne 0 ]; then
  echo "--- controller progress"; cat "$dir/progress.txt"
  echo "--- host3 log"; cat "$dir/host3.log"
  exit 1
fi
echo "partition: passed"
