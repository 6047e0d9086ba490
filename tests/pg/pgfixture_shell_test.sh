#!/usr/bin/env bash
# The shell form of the test server: it starts, takes password logins over
# TCP and socket logins, refuses a wrong password, and stop removes it.
set -euo pipefail
fixture=$1
dir=$(mktemp -u "${TMPDIR:-/tmp}/dbbackup-pgsh-XXXXXX")
trap '"$fixture" stop "$dir"' EXIT
env_file=$("$fixture" start "$dir")
# shellcheck source=/dev/null  # the env file is written at run time by tools/pgfixture.sh start
. "$env_file"
psql=$PG_BINDIR/psql
[ "$(PGPASSFILE=$PGPASSFILE "$psql" -X -w "$PG_TCP_DSN" -Atc 'select 1')" = 1 ]
[ "$("$psql" -X -w "$PG_SOCKET_DSN" -Atc 'select 2')" = 2 ]
if PGPASSWORD=wrong PGPASSFILE=/nonexistent "$psql" -X -w "$PG_TCP_DSN" -Atc 'select 3' 2>/dev/null; then
  echo "a wrong password was accepted" >&2; exit 1
fi
"$fixture" stop "$dir"
trap - EXIT
[ ! -e "$dir" ] || { echo "$dir left behind" >&2; exit 1; }
echo "pgfixture shell form: ok"
