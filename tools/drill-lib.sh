# Shell functions that the project's scripts share: the drills, the
# benchmarks' scripts, the shell tests and tools/pgfixture.sh. Sourced from
# bash, not run; it defines functions only.
# shellcheck shell=bash  # sourced by bash scripts, it has no #! line of its own

# say TEXT: a heading of the drill's output.
say() { printf '\n== %s\n' "$*"; }

# wait_for_socket PATH: waits up to 10 s for a host's control socket; fails
# the drill with the host's log (PATH with .sock replaced by .log) otherwise.
wait_for_socket() {
  local path=$1 _
  for _ in $(seq 1 100); do
    [ -S "$path" ] && return 0
    sleep 0.1
  done
  echo "drill: no socket at $path after 10 s; host log:" >&2
  cat "${path%.sock}.log" >&2
  exit 1
}

# show_pg_backup DIR: what pg_basebackup left at DIR, verified again with
# pg_verifybackup from $PG_BINDIR.
show_pg_backup() {
  local out=$1
  if [ -d "$out" ]; then
    echo "$out: PostgreSQL $(cat "$out/PG_VERSION"), $(du -sh "$out" | cut -f1)"
    "$PG_BINDIR/pg_verifybackup" "$out"
  else
    echo "no backup at $out"
  fi
}

# stop_hosts: sends SIGTERM to every process in the caller's array pids
# (the hosts it started in the background), waits for each, and empties
# the array. Safe to call twice, as from a trap.
stop_hosts() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}

# newest_pg_bindir: the bin directory of the newest PostgreSQL under
# /usr/lib/postgresql (the one with initdb), or DBBACKUP_PG_BINDIR when set.
# Fails with a message when there is none.
newest_pg_bindir() {
  if [ -n "${DBBACKUP_PG_BINDIR:-}" ]; then echo "$DBBACKUP_PG_BINDIR"; return 0; fi
  local v
  v=$(find /usr/lib/postgresql -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | grep -E '^[0-9]+$' | sort -n | tail -1)
  if [ -z "$v" ] || [ ! -x "/usr/lib/postgresql/$v/bin/initdb" ]; then
    echo "no PostgreSQL under /usr/lib/postgresql" >&2
    return 1
  fi
  echo "/usr/lib/postgresql/$v/bin"
}
