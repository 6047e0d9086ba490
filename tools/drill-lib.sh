# Shell functions the drills share. Sourced, not run.

# say TEXT: a heading of the drill's output.
say() { printf '\n== %s\n' "$*"; }

# wait_for_socket PATH: waits up to 10 s for a host's control socket; fails
# the drill with the host's log (PATH with .sock replaced by .log) otherwise.
wait_for_socket() {
  local path=$1 i
  for i in $(seq 1 100); do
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
