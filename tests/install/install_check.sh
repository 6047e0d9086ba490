#!/usr/bin/env bash
# The library as another project gets it: installed from this build into a
# scratch prefix, then used from there.
#
#   install_check.sh STEP BUILD_DIR WORK_DIR CXX SOURCE_DIR
#
# Steps (stage first; the others use its prefix and may run side by side):
#   stage       cmake --install into WORK_DIR/prefix, from empty; every
#               program, man page and completion script is there
#   headers     every installed header compiles alone, with a tree of
#               poisoned headers of the same relative names first on the
#               include path
#   cmake       a consumer with find_package, built and run
#   pkgconfig   a consumer with pkg-config, built and run
#   subproject  a consumer with add_subdirectory under a parent that builds
#               with C++20, warns more and shadows our headers on its include
#               path: built and run; no tests, programs or installs of ours,
#               same target names and include spelling
#   readme_host the smallest host of README.md, built from its text against
#               the prefix: it serves, dbbackupctl status and backup reach it
#   runtime     the installed programs run and print their help; the module
#               loads by path in a process that links nothing of ours; the
#               man pages have NAME, SYNOPSIS, DESCRIPTION, OPTIONS, EXIT
#               STATUS, ENVIRONMENT, FILES and EXAMPLES, and say what the
#               programs' help says, part by part
# Nothing runs with LD_LIBRARY_PATH: the installed files must find each other.
set -euo pipefail
step=$1 build=$2 work=$3 cxx=$4 src=$5
prefix=$work/prefix
here=$src/tests/install
unset LD_LIBRARY_PATH
export CMAKE_GENERATOR=Ninja

fail() { echo "FAIL: $*" >&2; exit 1; }

libdir() {
  local d
  d=$(dirname "$(find "$prefix" -name 'libdbbackupframe.so.1' | head -1)")
  [ -d "$d" ] || fail "no libdbbackupframe.so.1 under $prefix"
  echo "$d"
}

case "$step" in
  stage)
    rm -rf "$work"
    mkdir -p "$work"
    cmake --install "$build" --prefix "$prefix" >"$work/install.log"
    lib=$(libdir)
    for f in bin/dbbackup-host bin/dbbackupctl share/man/man1/dbbackup-host.1 share/man/man1/dbbackupctl.1 \
             share/bash-completion/completions/dbbackup-host share/bash-completion/completions/dbbackupctl \
             share/doc/dbbackupframe/systemd/dbbackup-nightly.service share/doc/dbbackupframe/systemd/dbbackup-nightly.timer \
             include/dbbackupframe/dbbackupframe/DBBackupGuard.h include/dbbackupframe/dbbackupframe/Version.h \
             include/dbbackupframe/channel/ControlServer.h include/dbbackupframe/channel/ControlClient.h; do
      [ -e "$prefix/$f" ] || fail "$f is not installed"
    done
    for f in libdbbackup_platform.so.1 libdbbackup_channel.so.1 libdbbackup_relevt_service.a \
             cmake/dbbackupframe/dbbackupframeConfig.cmake cmake/dbbackupframe/dbbackupframeConfigVersion.cmake \
             pkgconfig/dbbackupframe.pc pkgconfig/dbbackupframe-platform.pc \
             pkgconfig/dbbackupframe-relevt-service.pc pkgconfig/dbbackupframe-channel.pc; do
      [ -e "$lib/$f" ] || fail "${lib#"$prefix"/}/$f is not installed"
    done
    # The example service runs the programs of this prefix.
    grep -qx "ExecStart=$prefix/bin/dbbackupctl backup .*" "$prefix/share/doc/dbbackupframe/systemd/dbbackup-nightly.service" ||
      fail "the installed service does not run $prefix/bin/dbbackupctl"
    # The tests' own controls stay out of the install.
    [ ! -e "$prefix/include/dbbackupframe/platform/testing" ] || fail "the tests' platform/testing headers are installed"
    # The channel's internal headers stay out too.
    [ ! -e "$prefix/include/dbbackupframe/channel/detail" ] || fail "the channel's detail headers are installed"
    ! grep -rlE 'CaptureTraceSink|ScriptedBackupClock' "$prefix/include" || fail "installed headers name the tests' controls"
    echo "installed into $prefix"
    ;;

  headers)
    include=$prefix/include
    poison=$work/poison
    rm -rf "$poison" "$work/headers" "$work/headers.failed"
    mkdir -p "$poison"
    mapfile -t headers < <(cd "$include" && find dbbackupframe -name '*.h' | sort)
    [ ${#headers[@]} -gt 0 ] || fail "no headers installed"
    # What a consumer's own folders could hold: every header under the name
    # it has below <include>/dbbackupframe.
    for h in "${headers[@]}"; do
      mkdir -p "$poison/$(dirname "${h#dbbackupframe/}")"
      printf '#error "a consumer header %s was included instead of <%s>"\n' "${h#dbbackupframe/}" "$h" \
        >"$poison/${h#dbbackupframe/}"
    done
    read -ra ace_flags <<<"$(pkg-config --cflags ACE)"
    flags=(-std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$poison" -I"$include" "${ace_flags[@]}")
    logs=$work/headers
    mkdir -p "$logs"
    n=0
    # One compiler per header, four at a time.
    for h in "${headers[@]}"; do
      n=$((n + 1))
      (printf '#include <%s>\n' "$h" | "$cxx" "${flags[@]}" -x c++ - >"$logs/$n.log" 2>&1 \
        || { echo "== <$h> does not compile alone:"; cat "$logs/$n.log"; } >"$logs/$n.failed") &
      [ "$(jobs -rp | wc -l)" -lt 4 ] || wait -n
    done
    wait
    cat "$logs"/*.failed >"$work/headers.failed" 2>/dev/null || true
    if [ -s "$work/headers.failed" ]; then
      cat "$work/headers.failed" >&2
      fail "installed headers that do not compile alone"
    fi
    echo "${#headers[@]} installed headers compile alone, none picked up a consumer header"
    ;;

  cmake)
    rm -rf "$work/cmake-consumer"
    cmake -S "$here/consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCHECK_VERSIONS=ON >"$work/cmake-consumer.log"
    cmake --build "$work/cmake-consumer" >>"$work/cmake-consumer.log" || { cat "$work/cmake-consumer.log"; fail "build"; }
    "$work/cmake-consumer/consumer"
    ;;

  pkgconfig)
    lib=$(libdir)
    export PKG_CONFIG_PATH=$lib/pkgconfig
    pc_libdir=$(pkg-config --variable=libdir dbbackupframe)
    [ "$pc_libdir" = "$lib" ] || fail "dbbackupframe.pc names libdir $pc_libdir, not $lib"
    # The platform library's and the channel's own dependencies are named
    # for a static link, and only there.
    private=$(pkg-config --print-requires-private dbbackupframe-platform | awk '{ print $1 }' | sort | tr '\n' ' ')
    [ "$private" = "libpq sqlite3 " ] || fail "dbbackupframe-platform.pc names private dependencies '$private'"
    private=$(pkg-config --print-requires-private dbbackupframe-channel | awk '{ print $1 }' | sort | tr '\n' ' ')
    [ "$private" = "openssl " ] || fail "dbbackupframe-channel.pc names private dependencies '$private'"
    static_libs=" $(pkg-config --static --libs dbbackupframe) "
    for l in -ldbbackupframe -ldbbackup_platform -lsqlite3 -lpq; do
      [[ "$static_libs" == *" $l "* ]] || fail "pkg-config --static --libs dbbackupframe lacks $l: $static_libs"
    done
    static_libs=" $(pkg-config --static --libs dbbackupframe-channel) "
    for l in -ldbbackup_channel -lssl -lcrypto; do
      [[ "$static_libs" == *" $l "* ]] || fail "pkg-config --static --libs dbbackupframe-channel lacks $l: $static_libs"
    done
    for pc in dbbackupframe dbbackupframe-channel; do
      shared_libs=" $(pkg-config --libs $pc) "
      for l in -lsqlite3 -lssl; do
        [[ "$shared_libs" != *" $l "* ]] || fail "pkg-config --libs $pc names a private dependency: $shared_libs"
      done
    done
    # shellcheck disable=SC2046  # pkg-config prints flags that are meant to be split into words
    "$cxx" -std=c++17 -Wall -Wextra -Werror -I"$here/consumer" "$here/consumer/main.cpp" \
      -DDBBACKUP_EXPECTED_VERSION="\"$(pkg-config --modversion dbbackupframe)\"" \
      $(pkg-config --cflags --libs dbbackupframe-relevt-service dbbackupframe-channel) -Wl,-rpath,"$pc_libdir" \
      -o "$work/pkgconfig-consumer"
    "$work/pkgconfig-consumer"
    ;;

  subproject)
    # The parent project (subproject/CMakeLists.txt) builds the libraries
    # under C++20, BUILD_SHARED_LIBS off, a warning our code does not follow
    # and its own headers first on the include path; the consumer links and
    # runs from the build tree.
    sub=$work/subproject
    rm -rf "$sub"
    cmake -S "$here/subproject" -B "$sub" -DDBBACKUP_SOURCE_DIR="$src" \
      -DCMAKE_CXX_COMPILER="$cxx" >"$sub.log" 2>&1 || { cat "$sub.log"; fail "configure"; }
    grep -q "BUILD_SHARED_LIBS is off, but the module is a loadable module" "$sub.log" \
      || { cat "$sub.log"; fail "BUILD_SHARED_LIBS=OFF was ignored without a word"; }
    # Our objects: C++20 as the parent asks, no -Werror, and our source root
    # ahead of every include directory the parent passed down.
    mapfile -t compiles < <(ninja -C "$sub" -t commands consumer | grep -E -- " -c $src/(platform|channel|dbbackupframe|frameutil|reliableevent)/")
    [ ${#compiles[@]} -gt 30 ] || fail "only ${#compiles[@]} of our sources are compiled for the consumer"
    for c in "${compiles[@]}"; do
      file=${c##* -c }
      [[ " $c " == *" -std=c++20 "* ]] || fail "$file is not compiled with -std=c++20: $c"
      [[ " $c " != *" -Werror "* ]] || fail "$file is compiled with -Werror inside another project: $c"
      first=$(tr ' ' '\n' <<<"$c" | grep -m1 -E '^-(I|isystem)')
      [ "$first" = "-I$src" ] || fail "the first include directory of $file is ${first:-none}, not -I$src: $c"
    done
    cmake --build "$sub" --target consumer -j4 >>"$sub.log" 2>&1 \
      || { cat "$sub.log"; fail "dbbackupframe does not build inside a parent project"; }
    # The parent's -Wpadded reached our code and stayed a warning.
    grep -qE "^$src/(platform|channel|dbbackupframe|frameutil|reliableevent)/[^:]*:[0-9]+:[0-9]+: warning: .*-Wpadded" "$sub.log" \
      || fail "no -Wpadded warning from our sources: the parent's flags did not reach them"
    find "$sub" -name 'libdbbackupframe.so.1' | grep -q . || fail "the module is not a shared library"
    "$sub/consumer" || fail "the consumer built inside a parent project does not run"
    # Nothing to install: the parent's prefix stays empty.
    cmake --install "$sub" --prefix "$sub/prefix" >>"$sub.log" 2>&1 || fail "cmake --install of the parent failed"
    [ -z "$(find "$sub/prefix" -type f 2>/dev/null)" ] || fail "dbbackupframe installed files inside another project"
    # A standard below C++17 is refused, clearly.
    if cmake -S "$src" -B "$work/std14" -DCMAKE_CXX_STANDARD=14 >"$work/std14.log" 2>&1; then
      fail "CMAKE_CXX_STANDARD=14 was accepted"
    fi
    grep -q "needs C++17 or newer, and CMAKE_CXX_STANDARD is 14" "$work/std14.log" \
      || { cat "$work/std14.log"; fail "CMAKE_CXX_STANDARD=14 failed without saying why"; }
    echo "built with C++20 as a part of a parent that shadows our headers, without -Werror; no tests, programs or installs"
    ;;

  readme_host)
    # The smallest host of the README's "Use it in your project", exactly as
    # written there: its CMake lines and its code, built against the prefix.
    # It must serve its socket, answer dbbackupctl's status and take part in
    # a whole backup, and stop cleanly on SIGTERM.
    dir=$work/readme-host
    rm -rf "$dir"
    mkdir -p "$dir/src"
    section=$(awk '/^## Use it in your project/ { on = 1; next } /^## / { on = 0 } on' "$src/README.md")
    block() { awk -v fence="\`\`\`$1" 'on && $0 == "```" { exit } on { print } $0 == fence { on = 1 }' <<<"$section"; }
    block cpp >"$dir/src/main.cpp"
    [ -s "$dir/src/main.cpp" ] || fail "no C++ block in the README's \"Use it in your project\""
    { printf 'cmake_minimum_required(VERSION 3.18)\nproject(myhost LANGUAGES CXX)\n'; block cmake; } >"$dir/src/CMakeLists.txt"
    grep -q add_executable "$dir/src/CMakeLists.txt" || fail "no CMake block in the README's \"Use it in your project\""
    cmake -S "$dir/src" -B "$dir/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$dir.log" 2>&1 || { cat "$dir.log"; fail "configure"; }
    cmake --build "$dir/build" >>"$dir.log" 2>&1 || { cat "$dir.log"; fail "the README's host does not build"; }
    sock=$dir/myhost.sock db=$dir/app.db
    if ! "$prefix/bin/dbbackupctl" announce --db "$db" >>"$dir.log" ||
      ! "$prefix/bin/dbbackupctl" clear --db "$db" >>"$dir.log"; then
      fail "cannot make the database"
    fi
    "$dir/build/myhost" "$sock" "$db" 2>"$dir/host.err" &
    host=$!
    trap 'kill -KILL $host 2>/dev/null || true' EXIT
    # Until it serves (or ends): a condition, looked at ten times a second.
    for _ in $(seq 600); do
      [ -S "$sock" ] && break
      kill -0 "$host" 2>/dev/null || { cat "$dir/host.err"; fail "the README's host ended before serving"; }
      sleep 0.1
    done
    [ -S "$sock" ] || fail "the README's host does not serve $sock"
    "$prefix/bin/dbbackupctl" status --socket "$sock" --json >"$dir/status.json" \
      || { cat "$dir/status.json" "$dir/host.err"; fail "dbbackupctl status does not reach the README's host"; }
    for want in '"reachable": true' '"clean_env": "served"' '"cancel": "served"'; do
      grep -qF "$want" "$dir/status.json" || { cat "$dir/status.json"; fail "status of the README's host lacks $want"; }
    done
    "$prefix/bin/dbbackupctl" backup --db "$db" -o "$dir/backup.db" --socket "$sock" -q >"$dir/backup.out" 2>&1 \
      || { cat "$dir/backup.out" "$dir/host.err"; fail "a backup with the README's host failed"; }
    kill -TERM "$host"
    rc=0
    wait "$host" || rc=$?
    trap - EXIT
    [ "$rc" -eq 0 ] || { cat "$dir/host.err"; fail "the README's host exited with $rc after SIGTERM"; }
    [ ! -e "$sock" ] || fail "the README's host left its socket behind"
    echo "the README's host builds, serves its socket, takes part in a backup and stops on SIGTERM"
    ;;

  runtime)
    lib=$(libdir)
    # Text without indentation and blank lines, one line after another.
    flat() { sed -e 's/^ *//' -e 's/ *$//' | grep -v '^$' | tr '\n' '\037'; }
    # split_help HELP DIR: a file per part of a help text: usage (without
    # "usage: "), description, and one per heading (options, environment,
    # files, exit_codes, example).
    split_help() {
      rm -rf "$2"
      mkdir -p "$2"
      awk -v dir="$2" '
        NR == 1 { sub(/^usage: /, ""); print > (dir "/usage"); part = "description"; next }
        /^(options|environment|files|exit codes|example):$/ { part = $0; sub(/:$/, "", part); gsub(/ /, "_", part); next }
        { print > (dir "/" part) }' "$1"
    }
    want_sections="NAME|SYNOPSIS|DESCRIPTION|OPTIONS|EXIT STATUS|ENVIRONMENT|FILES|EXAMPLES|SEE ALSO"
    for p in dbbackup-host dbbackupctl; do
      page=$prefix/share/man/man1/$p.1
      groff -man -Tascii -ww -rLL=200n -P-cbou "$page" >"$work/$p.man" 2>"$work/$p.groff" \
        || fail "groff cannot format $page"
      [ ! -s "$work/$p.groff" ] || { cat "$work/$p.groff" >&2; fail "groff warns about $page"; }
      # The sections readers look for, in the usual order.
      sections=$(sed -n 's/^\.SH //p' "$page" | tr -d '"' | paste -sd '|')
      [ "$sections" = "$want_sections" ] || fail "the man page of $p has the sections $sections, not $want_sections"
      page_text=$(flat <"$work/$p.man")
      # The commands are the ones the synopsis names.
      mapfile -t commands < <(sed -n '/^\.SH SYNOPSIS$/,/^\.fi$/p' "$page" | sed 's/\\-/-/g' |
        awk -v p="$p" '$1 == p && $2 ~ /^[a-z][a-z-]*$/ { print $2 }')
      [ "$p" = dbbackup-host ] || [ ${#commands[@]} -ge 5 ] || fail "the synopsis of $p names ${#commands[@]} commands"
      # Every part of the program's help and of each command's help is on the
      # page, formatted, line for line ...
      : >"$work/$p.help-lines"
      for args in "" "${commands[@]}"; do
        # shellcheck disable=SC2086  # $args is a command word or nothing, split on purpose
        "$prefix/bin/$p" $args --help >"$work/$p.help" || fail "$p ${args:+$args }--help failed"
        split_help "$work/$p.help" "$work/$p.parts"
        for part in "$work/$p.parts"/*; do
          part_text=$(flat <"$part")
          [ -n "$part_text" ] || continue
          [[ "$page_text" == *"$part_text"* ]] || {
            cat "$part" >&2
            fail "the man page of $p lacks the $(basename "$part") of \`$p ${args:+$args }--help\`"
          }
          sed -e 's/^ *//' -e 's/ *$//' "$part" >>"$work/$p.help-lines"
        done
      done
      # ... and its text blocks hold nothing else.
      sed -n '/^\.nf$/,/^\.fi$/{/^\.nf$/d;/^\.fi$/d;p;}' "$page" |
        sed -e 's/\\-/-/g' -e 's/\\&//g' -e 's/\\e/\\/g' -e 's/^ *//' -e 's/ *$//' | grep -v '^$' >"$work/$p.blocks"
      extra=$(grep -vxFf "$work/$p.help-lines" "$work/$p.blocks" || true)
      [ -z "$extra" ] || fail "the man page of $p says more than its help: $extra"
    done
    printf '#include <dlfcn.h>\n#include <cstdio>\nint main(int, char** argv) {\n'\
'  if (dlopen(argv[1], RTLD_NOW) != nullptr) return 0;\n  std::fprintf(stderr, "%%s\\n", dlerror());\n'\
'  return 1;\n}\n' >"$work/load.cpp"
    "$cxx" -std=c++17 "$work/load.cpp" -ldl -o "$work/load"
    "$work/load" "$lib/libdbbackupframe.so.1" || fail "the installed module does not load by itself"
    echo "programs run from $prefix/bin, the module loads by its path, man pages match the help"
    ;;

  *)
    fail "unknown step $step"
    ;;
esac
