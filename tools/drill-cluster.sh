#!/usr/bin/env bash
# A backup drill across network hosts: the PostgreSQL test server, three
# example hosts that serve the controller over TCP with mutual TLS only, and
# the controller taking one backup of the server with pg_basebackup.
# Certificates are made at the start with openssl (tools/cluster-lib.sh): a
# CA, one per host naming its address, one for the controller.
#
# As root, the database server and each host run in a network namespace of
# their own with an address on a bridge that the drill creates and removes
# at the end, so that they are separate network hosts; the controller talks
# to them from the bridge's address. Otherwise everything listens on local
# ports of 127.0.0.1. Either way no traffic leaves this machine.
#
#   tools/drill-cluster.sh BUILD_DIR
#
# The drill's files (certificates, backup, traces) go into a new directory
# under $TMPDIR (or /tmp), which is kept; the server's own directory is
# removed.
set -euo pipefail

build=${1:-}
[ -n "$build" ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
host_bin=$build/tools/dbbackup-host
ctl_bin=$build/tools/dbbackupctl
tools_dir=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tools/drill-lib.sh  # the path is relative to this script; checked from the source root
. "$tools_dir/drill-lib.sh"
# shellcheck source=tools/pgdrill-lib.sh  # the path is relative to this script; checked from the source root
. "$tools_dir/pgdrill-lib.sh"
# shellcheck source=tools/cluster-lib.sh  # the path is relative to this script; checked from the source root
. "$tools_dir/cluster-lib.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/dbbackup-drill-cluster-XXXXXX")
chmod 0711 "$dir"
out=$dir/backup
pids=()
addresses=()

stop_all() {
  stop_hosts
  pg_drill_stop
  cluster_net_down
}
trap stop_all EXIT
# A signal ends the script through its EXIT trap, which removes the network.
trap 'exit 130' INT
trap 'exit 143' TERM

if [ "$(id -u)" -eq 0 ]; then
  say "cluster drill in $dir: a bridge and a network namespace each for the server and three hosts"
  cluster_net_up 3
  export PG_DRILL_RUN_IN="ip netns exec $cluster_db_ns"
  export PGFIXTURE_ADDRESS=$cluster_db_ip PGFIXTURE_CLIENTS=$cluster_net
  for n in 1 2 3; do addresses[n]=${cluster_host_ip[$n]}; done
  port=7411
  echo "controller ${cluster_controller_ip}, database server ${cluster_db_ip}," \
    "hosts ${cluster_host_ip[1]} ${cluster_host_ip[2]} ${cluster_host_ip[3]} (${cluster_net})"
else
  say "cluster drill in $dir: not root, so every host listens on a port of 127.0.0.1"
  for n in 1 2 3; do addresses[n]=127.0.0.1; done
  port=0
fi

say "certificates: a CA, one per host, one for the controller"
cluster_make_certs "$dir/pki" "host1=${addresses[1]}" "host2=${addresses[2]}" "host3=${addresses[3]}"
ls -l "$dir/pki"

say "the PostgreSQL server"
pg_drill_start "$dir/pg"
db=$PG_TCP_URI
echo "server: $db (password from $PGPASSFILE)"

# start_host N: hostN on tls://ADDRESS:PORT, allowing the controller only.
start_host() {
  local n=$1 ns run=()
  ns=$(cluster_ns "$n")
  [ -z "$ns" ] || run=(ip netns exec "$ns")
  "${run[@]}" "$host_bin" --listen "tls://${addresses[$n]}:$port" \
    --tls-cert "$dir/pki/host$n.pem" --tls-key "$dir/pki/host$n.key" --tls-ca "$dir/pki/ca.pem" \
    --allow-client "CN=dbbackupctl" --db "$db" --name "host$n" --proc-id "10$n" --proc-handle "10$n" \
    --workers 3 --rows-per-function 5 --pause-ms 20 --trace-file "$dir/host$n.trace" 2>"$dir/host$n.log" &
  pids+=($!)
}

# wait_for_host N: sets hosts[N] to the address hostN says it serves.
hosts=()
wait_for_host() {
  local n=$1 i line
  for i in $(seq 1 100); do
    line=$(grep -o 'serving tls://[^ ,]*' "$dir/host$n.log" 2>/dev/null || true)
    if [ -n "$line" ]; then
      hosts[n]=${line#serving }
      return 0
    fi
    sleep 0.1
  done
  echo "drill: host$n does not serve after 10 s; its log:" >&2
  cat "$dir/host$n.log" >&2
  exit 1
}

say "three hosts writing into the server, serving the controller over TLS"
for n in 1 2 3; do start_host "$n"; done
for n in 1 2 3; do wait_for_host "$n"; done
export DBBACKUPCTL_TLS_CERT=$dir/pki/dbbackupctl.pem DBBACKUPCTL_TLS_KEY=$dir/pki/dbbackupctl.key \
  DBBACKUPCTL_TLS_CA=$dir/pki/ca.pem
sleep 2
"$ctl_bin" status --socket "${hosts[1]}" --socket "${hosts[2]}" --socket "${hosts[3]}" --db "$db"

say "dbbackupctl backup over TLS (base backup first, hosts held for the restore point only, restore check)"
set +e
"$ctl_bin" backup --db "$db" --out "$out" --json --verify=restore \
  --socket "${hosts[1]}" --socket "${hosts[2]}" --socket "${hosts[3]}" | tee "$dir/report.json"
rc=${PIPESTATUS[0]}
set -e
echo "dbbackupctl exit code: $rc"

say "after the backup: the workers write again"
show_pg_hold_and_gap "$dir/report.json"
"$ctl_bin" status --db "$db"

say "the verified backup"
show_pg_backup "$out"

say "stopping the hosts, the server and the network"
stop_all
cat "$dir/host1.log" "$dir/host2.log" "$dir/host3.log"
echo "backup:       $out"
echo "report:       $dir/report.json"
echo "certificates: $dir/pki"
echo "trace files:  $dir/host1.trace $dir/host2.trace $dir/host3.trace"
exit "$rc"
