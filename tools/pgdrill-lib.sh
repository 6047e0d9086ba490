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
#   show_pg_hold_and_gap REPORT
#                        the hold of the backup whose --json report is at
#                        REPORT (released_at_ms - clean_at_ms) and the
#                        applications' write gap, from the hosts' own rows:
#                        the last row written before the clean answer to the
#                        first row written after it (waits up to 30 s for it).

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

# A number field of a --json report (one field per line), or nothing.
pg_drill_report_ms() {
  sed -nE "s/^ *\"$2\": ([0-9]+),?$/\1/p" "$1" | head -n 1
}

show_pg_hold_and_gap() {
  local report=$1 clean released gap=""
  clean=$(pg_drill_report_ms "$report" clean_at_ms)
  released=$(pg_drill_report_ms "$report" released_at_ms)
  if [ -z "$clean" ] || [ -z "$released" ]; then
    echo "no hold: the backup did not get as far as every host clean"
    return 0
  fi
  echo "hosts held: $((released - clean)) ms (last clean answer to last cancel sent)"
  for _ in $(seq 300); do
    gap=$("$PG_BINDIR/psql" -X -At "$PG_SOCKET_DSN" -c \
      "SELECT (SELECT min(written_at) FROM work_rows WHERE written_at > $clean)
            - (SELECT max(written_at) FROM work_rows WHERE written_at <= $clean)")
    [ -n "$gap" ] && break
    sleep 0.1
  done
  if [ -n "$gap" ]; then
    echo "write gap: $gap ms (the hosts' last row before the clean answer to their first row after it)"
  else
    echo "write gap: no row written after the backup within 30 s"
  fi
}
