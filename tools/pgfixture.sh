#!/usr/bin/env bash
# A PostgreSQL server for the drills, the shell form of the tests' fixture
# (tests/pgfixture/PgServer.h): initdb and pg_ctl from the installed server
# into a new directory, a Unix socket directory of its own (trust), a free
# local TCP port with scram-sha-256 password authentication, replication
# entries for pg_basebackup. As root the server runs as `postgres`.
#
#   tools/pgfixture.sh start DIR   DIR must not exist. Starts the server and
#                                  writes DIR/env (sh syntax, to source):
#                                  PG_SOCKET_DSN, PG_TCP_DSN, PGPASSFILE,
#                                  PG_BINDIR, PG_DIR. On failure prints the
#                                  server log and exits 1.
#   tools/pgfixture.sh stop DIR    stops the server (fast, then immediate)
#                                  and removes DIR.
# PGFIXTURE_ADDRESS=ADDR and PGFIXTURE_CLIENTS=CIDR make the server listen on
# ADDR as well (an address of its own network namespace, say) and accept
# password logins from CIDR; PG_TCP_DSN then names ADDR, and the password
# file holds a line for it.
# Callers stop it from a trap, so that it goes even when the drill fails.
set -euo pipefail

# shellcheck source=tools/drill-lib.sh  # the path is relative to this script; checked from the source root
. "$(dirname "${BASH_SOURCE[0]}")/drill-lib.sh"

bindir() {
  newest_pg_bindir || exit 1
}

# as_server CMD...: runs CMD as the server's user (postgres when root).
as_server() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# A random high port; a port that is taken makes the start fail with "could
# not bind", and the next attempt takes another.
free_port() {
  echo $((20000 + RANDOM % 40000))
}

fail() {
  echo "pgfixture: $1" >&2
  [ -f "$dir/server.log" ] && { echo "--- server log ---" >&2; cat "$dir/server.log" >&2; }
  [ -f "$dir/tools.log" ] && { echo "--- initdb and pg_ctl ---" >&2; cat "$dir/tools.log" >&2; }
  exit 1
}

start() {
  local bin user=dbbackup_admin password port _
  local address=${PGFIXTURE_ADDRESS:-} clients=${PGFIXTURE_CLIENTS:-}
  local listen=127.0.0.1 tcp_host=127.0.0.1 extra_hba=""
  if [ -n "$address" ]; then
    [ -n "$clients" ] || { echo "pgfixture: PGFIXTURE_ADDRESS needs PGFIXTURE_CLIENTS" >&2; exit 2; }
    listen="127.0.0.1,$address"
    tcp_host=$address
    extra_hba="host all all $clients scram-sha-256
host replication all $clients scram-sha-256"
  fi
  bin=$(bindir)
  mkdir -m 0700 "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077; printf '%s\n' "$password" >"$dir/pwfile")
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir/pwfile"
  as_server mkdir -m 0700 "$dir/sock"
  as_server touch "$dir/server.log"
  as_server "$bin/initdb" -D "$dir/data" -U "$user" --pwfile="$dir/pwfile" --auth-local=trust \
    --auth-host=scram-sha-256 -E UTF8 --locale=C --no-sync --no-instructions >>"$dir/tools.log" 2>&1 \
    || { rm -f "$dir/pwfile"; fail "initdb failed"; }
  rm -f "$dir/pwfile"
  as_server tee "$dir/data/pg_hba.conf" >/dev/null <<HBA
local all all trust
local replication all trust
host all all 127.0.0.1/32 scram-sha-256
host replication all 127.0.0.1/32 scram-sha-256
$extra_hba
HBA
  as_server tee -a "$dir/data/postgresql.conf" >/dev/null <<CONF

# dbbackup drill server
listen_addresses = '$listen'
unix_socket_directories = '$dir/sock'
password_encryption = 'scram-sha-256'
wal_level = replica
max_wal_senders = 10
max_connections = 60
CONF
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    echo "port = $port" | as_server tee -a "$dir/data/postgresql.conf" >/dev/null
    if as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 start >>"$dir/tools.log" 2>&1; then
      (umask 077; printf '127.0.0.1:%s:*:%s:%s\nlocalhost:%s:*:%s:%s\n' \
        "$port" "$user" "$password" "$port" "$user" "$password" >"$dir/client.pgpass"
       [ -z "$address" ] || printf '%s:%s:*:%s:%s\n' "$address" "$port" "$user" "$password" >>"$dir/client.pgpass")
      cat >"$dir/env" <<ENV
PG_DIR='$dir'
PG_BINDIR='$bin'
PG_SOCKET_DSN='host=$dir/sock port=$port user=$user dbname=postgres'
PG_TCP_DSN='host=$tcp_host port=$port user=$user dbname=postgres'
PGPASSFILE='$dir/client.pgpass'
ENV
      echo "$dir/env"
      return 0
    fi
    grep -q "could not bind" "$dir/server.log" || break
  done
  fail "the server did not start"
}

stop() {
  local bin
  bin=$(bindir)
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_server "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 20 stop >/dev/null 2>&1 \
      || as_server "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 20 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

[ $# -eq 2 ] || { echo "usage: $0 {start|stop} DIR" >&2; exit 2; }
dir=$(realpath -m "$2")
case "$1" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 {start|stop} DIR" >&2; exit 2 ;;
esac
