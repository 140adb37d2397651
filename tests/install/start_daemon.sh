#!/bin/bash
# scripts/start-daemon, as the README's first command runs it (as root), on a copy of the sources
# in a namespace of its own where util-linux's setpriv cannot run: it builds the daemon and its
# start helper, and starts it through the helper as the system user _quillgate, or nobody where
# there is none, holding only CAP_NET_BIND_SERVICE (and so does a worker), with the HTTPS port
# given;
# the pid it prints is the daemon, and the kill it prints stops it. When a folder on the way to
# the build is closed to that user (a home folder of mode 0700), it runs a copy that the user
# can reach instead. When another server holds port 80, it exits with status 1, saying that the
# daemon did not listen, and the daemon has logged why. The daemon's processes are capped at what
# it says, worked out from the machine's memory: under a flood of silent connections its workers
# reach the cap and never pass it (tests/harness/flood.py), a client then is closed unanswered,
# and one after the flood gets its redirect.
# Usage: start_daemon.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
enter_namespaces "$@"
shift
source_dir=$2

if id -u _quillgate >/dev/null 2>&1; then user=_quillgate; else user=nobody; fi
ids=$(id -u "$user"):$(id -g "$user")
home=$WORK/home
mkdir -p "$home/src" "$WORK/tmp"
chmod 755 "$home"
copy_sources "$source_dir" "$home/src"
# Where mktemp makes the copy: this namespace's tmpfs.
export TMPDIR=$WORK/tmp
# util-linux's setpriv, where there is one, is in this mount namespace alone a file that cannot
# run.
if command -v setpriv >/dev/null; then
    mount --bind /dev/null "$(command -v setpriv)"
    ! setpriv --help >/dev/null 2>&1 || fail "setpriv still runs"
fi

# Runs start-daemon with the HTTPS port PORT; asserts that the daemon it names runs the binary
# at PATH ("copy": a copy in a new folder of TMPDIR, which it names) as the user, and redirects
# to PORT; then stops it as it says.
start_and_stop() {
    local port=$1 binary=$2 output pid worker stop
    output=$("$home/src/scripts/start-daemon" "$port" 2>&1) || fail "start-daemon: $output"
    echo "$output" | tail -2
    if [ "$binary" = copy ]; then
        binary=$(sed -n 's/.*: it runs the copy //p' <<<"$output")
        [[ $binary == "$TMPDIR"/tmp.*/quillgate ]] || fail "start-daemon runs no copy: $output"
    fi
    pid=$(sed -n 's/^quillgate runs as .* (pid \([0-9]*\),.*/\1/p' <<<"$output")
    [ -n "$pid" ] && [ "$(pids_of_binary "$binary")" = "$pid" ] ||
        fail "start-daemon names pid '$pid'; the daemon of $binary is $(pids_of_binary "$binary")"
    [[ $output == *"runs as $user "* ]] || fail "start-daemon does not name the user $user"
    expect_unprivileged "$ids" "$pid"
    expect_redirect "http://127.0.0.1/s?t" "https://127.0.0.1:$port/s?t"
    exec 5<>/dev/tcp/127.0.0.1/80 # a silent client: its worker waits for it
    for _ in $(seq 50); do [ "$(pids_of_binary "$binary" | wc -l)" -eq 2 ] && break; sleep 0.1; done
    worker=$(pids_of_binary "$binary" | grep -vx "$pid") || fail "no worker for the silent client"
    expect_unprivileged "$ids" "$worker"
    exec 5>&-
    stop=$(sed -n 's/.*stop it with: sudo //p' <<<"$output")
    [ "$stop" = "kill $pid" ] || fail "start-daemon says to stop it with '$stop'"
    $stop
    wait_not_listening || fail "'$stop' did not stop the daemon"
}

echo "== the build, reachable by $user"
start_and_stop 8443 "$home/src/build/release/quillgate"

echo "== the cap on the daemon's processes"
# As a user of its own, with an id that no other process has, here or in a test beside this one:
# RLIMIT_NPROC counts every process of the user. The user is in this namespace's /etc alone.
add_namespace_user quillgate-cap "$CAP_UID"
output=$(DAEMON_USER=quillgate-cap "$home/src/scripts/start-daemon" 2>&1) ||
    fail "start-daemon: $output"
echo "$output" | tail -1
cap=$(sed -n 's/.*runs as quillgate-cap (pid [0-9]*, at most \([1-9][0-9]*\) processes, for [1-9][0-9]* MiB of memory (.*) at [1-9][0-9]* KiB a worker).*/\1/p' <<<"$output")
[ -n "$cap" ] || fail "start-daemon does not name the cap for the memory and where it came from"
expect_cap "$home/src/build/release/quillgate" "$cap"
# shellcheck disable=SC2046
kill $(pids_of_binary "$home/src/build/release/quillgate")
wait_not_listening || fail "the daemon did not end"

echo "== the build behind a folder closed to $user"
chmod 700 "$home"
start_and_stop 8444 copy

echo "== port 80 held by another server: start-daemon gives up within its wait, and says so"
python3 -c 'import socket, sys, time
held = socket.socket()
held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the TIME_WAIT of the clients before
held.bind(("0.0.0.0", 80))
held.listen()
open(sys.argv[1], "w").close()
time.sleep(60)' "$WORK/held" &
holder=$!
for _ in $(seq 50); do [ -e "$WORK/held" ] && break; sleep 0.1; done
[ -e "$WORK/held" ] || fail "nothing holds port 80 for the test"
status=0
output=$("$home/src/scripts/start-daemon" 2>&1) || status=$?
kill "$holder"
[ "$status" -eq 1 ] || fail "start-daemon exited with status $status while port 80 was held: $output"
[[ $output == *"did not start listening on port 80"* ]] ||
    fail "start-daemon does not say that the daemon did not listen: $output"
expect_logged "<11>quillgate: bind port 80: $(address_in_use "$home/src/build/release/quillgate")"
echo "ok: start-daemon exits with status 1, and the log says why"
