# Shared by the drills on a PostgreSQL server (tools/drill-pg.sh and the
# drills built on it): start the test server of tools/pgfixture.sh for a
# drill, make its logins usable by the drill's programs, and stop it
# whatever happens. Source it from bash; it defines functions only.
# shellcheck shell=bash  # sourced by bash scripts, it has no #! line of its own
#
#   pg_drill_start DIR   starts a server in DIR (which must not exist) and
#                        exports PG_DIR, PG_BINDIR, PG_SOCKET_DSN, PG_TCP_DSN,
#                        PGPASSFILE and PG_TCP_URI (postgresql://user@ADDRESS:
#                        port/postgres, without a password: the password
#                        comes from PGPASSFILE). As root the drill's own
#                        programs run as root, so the password file is theirs.
#                        PG_DRILL_RUN_IN, when set, is a command prefix the
#                        server starts under (ip netns exec NAME: in a
#                        network namespace of its own).
#   pg_drill_stop        stops the server started by pg_drill_start and
#                        removes its directory; safe to call twice. Call it
#                        from the drill's EXIT trap.

pg_drill_fixture=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/pgfixture.sh
pg_drill_dir=""

pg_drill_start() {
  local env_file
  pg_drill_dir=$1
  env_file=$(${PG_DRILL_RUN_IN:-} "$pg_drill_fixture" start "$pg_drill_dir") || return 1
  # shellcheck source=/dev/null  # the env file is written at run time by tools/pgfixture.sh start
  . "$env_file"
  local port host
  port=$(printf '%s\n' "$PG_TCP_DSN" | sed -E 's/.*port=([0-9]+).*/\1/')
  host=$(printf '%s\n' "$PG_TCP_DSN" | sed -E 's/^host=([^ ]+).*/\1/')
  PG_TCP_URI="postgresql://dbbackup_admin@$host:$port/postgres"
  export PG_DIR PG_BINDIR PG_SOCKET_DSN PG_TCP_DSN PGPASSFILE PG_TCP_URI
}

pg_drill_stop() {
  [ -n "$pg_drill_dir" ] || return 0
  "$pg_drill_fixture" stop "$pg_drill_dir" || true
  pg_drill_dir=""
}
