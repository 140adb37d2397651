#!/bin/bash
# The OpenRC service script, run for real by OpenRC (rc-service, openrc-run, supervise-daemon) in
# a throwaway root whose OpenRC state (/run/openrc, its folders made here) belongs to this
# namespace, whose first process, this script's shell, reaps the orphans; OpenRC's sysinit, which
# would set the machine's clock, is never run. The tree is configured with
# -DQUILLGATE_INIT_SYSTEM=openrc. OpenRC comes from Debian's packages, downloaded once into the
# build folder and unpacked into the root alone: it is never installed on this machine.
# - the install puts the script at /etc/init.d/quillgate, its settings at /etc/conf.d/quillgate,
#   and no init script for sysvinit; cpack refuses to make a Debian package of it;
# - the service runs with dash as /bin/sh, and again with BusyBox's sh (Alpine's), in a root with
#   no setpriv at all (util-linux's taken out): the daemon starts through the start helper;
# - supervised (supervise-daemon there), under each shell:
#   - start first starts what provides net (a stand-in service), then supervise-daemon, which
#     runs the helper's supervising mode: the daemon listens and redirects to 443 with the
#     settings as installed; it and its workers run as nobody holding only
#     CAP_NET_BIND_SERVICE; the daemon is the helper's child, the helper supervise-daemon's,
#     running as nobody with no capability; status exits 0 naming the daemon;
#   - after a SIGKILL of the daemon, supervise-daemon logs the helper's 137 and exactly one
#     daemon is back under the same supervisor (the time it took is printed);
#   - restart after HTTPS_PORT is set in conf.d gives one daemon redirecting to that port;
#   - stop, while a worker holds a client, leaves no process of the binary, no helper and no
#     supervise-daemon; status exits 3;
#   - with port 80 held by another program (another quillgate binary), start fails at once and
#     says so, leaves nothing, supervise-daemon included, and the log says why; status exits 3;
# - unsupervised (supervise-daemon taken out), under dash: the same start, status, restart and
#   stop; a daemon that died is reported crashed (32), and restart brings it back; with port 80
#   held, start fails;
# - either way, the daemon's processes are capped at what start says, worked out from the
#   machine's memory (under dash), or at TASKS_MAX of conf.d (under BusyBox's sh): under a flood
#   of silent connections its workers reach the cap and never pass it
#   (tests/harness/flood.py), a client then is closed unanswered, and one after the flood gets
#   its redirect. No control group is mounted in the root, so the cap is RLIMIT_NPROC (OpenRC
#   gives the service's group a pids.max only on cgroup v2, which needs the pids controller, on
#   cgroup v1 alone on this machine); the script asks for that pids.max all the same, as
#   openrc-run reads it: the cap, and two more when supervised.
# Usage: openrc.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
if [ "${1:-}" != --inside ]; then
    debs=$1/tests/install/openrc-debs
    fetch_openrc "$debs" || skip "$(tail -1 "$debs.log")"
fi
enter_namespaces "$@"
shift
source_dir=$2
debs=$1/tests/install/openrc-debs

echo "== install"
tree=$WORK/tree
cmake -S "$source_dir" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DQUILLGATE_INIT_SYSTEM=openrc >"$WORK/cmake.out" 2>&1 ||
    fail "configure: $(cat "$WORK/cmake.out")"
cmake --build "$tree" -j2 >"$WORK/cmake.out" 2>&1 || fail "build: $(cat "$WORK/cmake.out")"
DESTDIR=$WORK/stage cmake --install "$tree" >/dev/null
installed=$(find "$WORK/stage/etc" ! -type d -printf '%m %P\n' | sort)
[ "$installed" = "$(printf '%s\n' '644 conf.d/quillgate' '755 init.d/quillgate')" ] ||
    fail "files in /etc: $installed"
[ "$(head -n 1 "$WORK/stage/etc/init.d/quillgate")" = "#!/sbin/openrc-run" ] ||
    fail "/etc/init.d/quillgate is not an OpenRC service script"
! grep -n '@[A-Z_]*@' "$WORK/stage/etc/init.d/quillgate" || fail "placeholders left unreplaced"
echo "ok: /etc/init.d/quillgate and /etc/conf.d/quillgate"
# The Debian package's maintainer scripts need the init script for sysvinit.
refusal=$(cpack -G DEB --config "$tree/CPackConfig.cmake" -B "$WORK/deb" 2>&1) &&
    fail "a Debian package was made from a tree with the OpenRC script"
[[ $refusal == *"-DQUILLGATE_INIT_SYSTEM=sysv"* ]] || fail "the refusal does not say why: $refusal"
echo "ok: no Debian package from this tree"

root=$WORK/root
make_throwaway_root "$root"
unpack_openrc "$debs" "$root"
chroot "$root" rc-service --version >/dev/null || fail "the unpacked OpenRC does not run"
copy_tree_into "$WORK/stage" "$root"
binary=$root/usr/sbin/quillgate
# The daemon runs as nobody: the root has no user _quillgate, whether or not this machine has.
sed -i '/^_quillgate:/d' "$root/etc/passwd" "$root/etc/group"
nobody=$(chroot "$root" id -u nobody):$(chroot "$root" id -g nobody)
# No setpriv at all in the root: the script needs none.
rm -f "$root/usr/bin/setpriv"
! chroot "$root" /bin/sh -c 'command -v setpriv' || fail "a setpriv is left in the root"

# Runs rc-service quillgate ACTION in the root; prints its output and sets rc to its status.
service() {
    rc=0
    output=$(chroot "$root" env EINFO_COLOR=no rc-service quillgate "$1" 2>&1) || rc=$?
    output=$(grep -v "needs non existent service" <<<"$output" || true) # Debian's own scripts
    echo "$1 -> $rc: $output"
}
expect_status() {
    [ "$rc" -eq "$1" ] || fail "expected status $1, got $rc: $output"
}
count_processes() {
    pids_of_binary "$binary" | wc -l
}

# The pids of the processes running the program at PATH (the helper's comm, cut at 15
# characters, is not its name).
pids_running() {
    local dir
    for dir in /proc/[0-9]*; do
        case $(readlink "$dir/exe" 2>/dev/null) in
        "$1" | "$1 (deleted)") echo "${dir#/proc/}" ;;
        esac
    done
}
helper=$root/usr/libexec/quillgate/run-unprivileged
supervisor=$(readlink -f "$root/sbin/supervise-daemon")
# The pid of the daemon that listens on port 80, found as the script finds it; fails without one.
listening_daemon() {
    # shellcheck disable=SC2034 # daemon_pid reads them, and sets the others
    local DAEMON=$binary NAME=${binary##*/} inode pid fd dir comm exe
    daemon_pid
}
parent_of() {
    awk '{ sub(/^.*\) /, ""); print $2 }' "/proc/$1/stat"
}

# Waits (at most 5 s) until supervise-daemon has logged a line matching the extended regex.
expect_supervisor_logged() {
    for _ in $(seq 50); do
        supervisor_logged | grep -Eq "$1" && break
        sleep 0.1
    done
    supervisor_logged | grep -Eq "$1" ||
        fail "supervise-daemon did not log '$1'; it logged: $(supervisor_logged)"
    echo "ok: supervise-daemon logged $(supervisor_logged | grep -E "$1" | tail -n 1)"
}

# Asserts that nothing of the service is left: no process of the binary, no helper, no
# supervise-daemon, nothing on port 80.
expect_nothing_left() {
    [ "$(count_processes)" -eq 0 ] || fail "$1 left $(pids_of_binary "$binary")"
    [ -z "$(pids_running "$helper")" ] || fail "$1 left the helper $(pids_running "$helper")"
    [ -z "$(pids_running "$supervisor")" ] ||
        fail "$1 left supervise-daemon $(pids_running "$supervisor")"
    wait_not_listening || fail "port 80 is still held after $1"
    echo "ok: nothing left after $1"
}

# Starts the service: the start line names the user nobody, the cap and where it came from, and
# how the daemon is kept ("$1": ", supervised by supervise-daemon", or nothing); the daemon
# answers, as nobody with one capability, and status names it. Sets daemon.
expect_start() {
    service status
    expect_status 3
    service start
    expect_status 0
    [[ $output == *"quillgate started (pid "*", user nobody, at most "[1-9]*" processes, for "[1-9]*" MiB of memory ("*") at "[1-9]*" KiB a worker)$1"* ]] ||
        fail "start does not name the user, the cap and where it came from${1:+, and the supervisor}"
    [ -n "$1" ] || [[ $output != *supervise* ]] || fail "start says it is supervised"
    [ -L "$root/run/openrc/started/standin-net" ] || fail "start did not first start net"
    expect_redirect "http://127.0.0.1/a?b" "https://127.0.0.1/a?b"
    daemon=$(pids_of_binary "$binary")
    expect_unprivileged "$nobody" "$daemon"
    service status
    expect_status 0
    [[ $output == *"started (pid $daemon)"* ]] || fail "status does not name the daemon $daemon"
}

# Restarts the service after HTTPS_PORT is set in conf.d: one daemon, another, with that port.
expect_port_followed() {
    echo HTTPS_PORT=8443 >>"$root/etc/conf.d/quillgate"
    service restart
    expect_status 0
    expect_redirect "http://127.0.0.1/c" "https://127.0.0.1:8443/c"
    [ "$(count_processes)" -eq 1 ] || fail "restart left more than one process"
    [ "$(pids_of_binary "$binary")" != "$daemon" ] || fail "restart kept the old daemon"
    daemon=$(pids_of_binary "$binary")
}

# Stops the service while a worker holds a silent client: nothing is left; status exits 3.
expect_stop_while_serving() {
    exec 5<>/dev/tcp/127.0.0.1/80 # a silent client: its worker waits for it
    for _ in $(seq 50); do [ "$(count_processes)" -eq 2 ] && break; sleep 0.1; done
    [ "$(count_processes)" -eq 2 ] || fail "no worker for the silent client"
    # shellcheck disable=SC2046
    expect_unprivileged "$nobody" $(pids_of_binary "$binary")
    service stop
    expect_status 0
    expect_nothing_left stop
    exec 5>&-
    service status
    expect_status 3
}

# Starts the service with port 80 held by another program (another quillgate binary): start
# fails and says so, nothing is left, and the log says why (with LINES of OpenRC's after the
# daemon's). Ends the other program.
expect_port_held() {
    mkdir -p "$root/opt/other"
    cp "$binary" "$root/opt/other/quillgate"
    chroot "$root" /opt/other/quillgate 9443
    wait_listening || fail "the other program does not listen"
    service start
    [ "$rc" -ne 0 ] || fail "start reported success while port 80 is another's"
    [[ $output == *"did not start listening on port 80"* ]] || fail "start does not say it failed"
    expect_logged "<11>quillgate: bind port 80: $(address_in_use "$binary")" "$@"
    [ "$(count_processes)" -eq 0 ] || fail "a failed start left $(pids_of_binary "$binary")"
    [ -z "$(pids_running "$helper")" ] || fail "a failed start left the helper"
    [ -z "$(pids_running "$supervisor")" ] || fail "a failed start left supervise-daemon"
    service status
    expect_status 3
    # shellcheck disable=SC2046
    kill $(pids_of_binary "$root/opt/other/quillgate")
    wait_not_listening || fail "the other quillgate did not end"
    expect_nothing_logged
}

# The cap, without control groups: under dash the cap for the machine's memory, under BusyBox
# one that conf.d sets where it shows an example, for the system user _quillgate with an id of
# this test's alone (RLIMIT_NPROC counts every process of the user). The script asks OpenRC for
# pids.max of the cap and $1 more (supervise-daemon and the helper, when supervised) for the
# service's control group on cgroup v2, as openrc-run reads conf.d and then the script.
expect_cap_held() {
    echo "$conf" >"$root/etc/conf.d/quillgate"
    if [ "$shell" = busybox ]; then
        sed "s/^#TASKS_MAX=.*/TASKS_MAX=24/" <<<"$conf" >"$root/etc/conf.d/quillgate"
        grep -qx "TASKS_MAX=24" "$root/etc/conf.d/quillgate" ||
            fail "conf.d has no #TASKS_MAX= line"
    fi
    set_root_user "$root" _quillgate "$CAP_UID"
    service start
    expect_status 0
    if [ "$shell" = busybox ]; then
        cap=24
        [[ $output == *"at most 24 processes, as TASKS_MAX sets)"* ]] ||
            fail "start does not name the cap of TASKS_MAX"
    else
        cap=$(sed -n 's/.*user _quillgate, at most \([1-9][0-9]*\) processes, for .*/\1/p' <<<"$output")
        [ -n "$cap" ] || fail "start does not name the cap for the memory"
    fi
    expect_cap "$binary" "$cap"
    asked=$(chroot "$root" /usr/bin/sh -c \
        '. /etc/conf.d/quillgate && . /etc/init.d/quillgate && echo "$rc_cgroup_settings"')
    [ "$(grep . <<<"$asked")" = "pids.max $((cap + $1))" ] ||
        fail "the script asks OpenRC for the group's settings '$asked', not pids.max $((cap + $1))"
    echo "ok: the script asks OpenRC for pids.max $((cap + $1))"
    service stop
    expect_status 0
    expect_nothing_left stop
    sed -i '/^_quillgate:/d' "$root/etc/passwd" "$root/etc/group"
}

# Seconds since the epoch, to the millisecond.
now() {
    date +%s.%3N
}

# OpenRC runs service scripts with /bin/sh: dash here, BusyBox's ash on Alpine.
shells=(dash)
if command -v busybox >/dev/null; then
    shells+=(busybox)
else
    echo "busybox is not installed: only dash"
fi
conf=$(cat "$root/etc/conf.d/quillgate")
[ -x "$supervisor" ] || fail "OpenRC's packages hold no supervise-daemon"
for shell in "${shells[@]}"; do
    echo "== $shell as /bin/sh, supervised: start, status"
    ln -sf "/bin/$shell" "$root/usr/bin/sh"
    reset_openrc_state "$root"
    echo "$conf" >"$root/etc/conf.d/quillgate"
    expect_start ", supervised by supervise-daemon"
    kept=$(pids_running "$helper")
    [ "$(parent_of "$daemon")" = "$kept" ] || fail "the daemon's parent is not the helper $kept"
    [ "$(pids_running "$supervisor")" = "$(parent_of "$kept")" ] ||
        fail "the helper $kept is not supervise-daemon's child"
    caps=$(awk '/^Cap(Inh|Prm|Eff|Amb):/ { printf "%s ", $2 }' "/proc/$kept/status")
    [ "$caps" = "0000000000000000 0000000000000000 0000000000000000 0000000000000000 " ] ||
        fail "the helper holds capabilities $caps"
    ids=$(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$kept/status")
    [ "$ids" = "${nobody%:*} ${nobody%:*} ${nobody%:*} ${nobody%:*}" ] ||
        fail "the helper runs as $ids"
    echo "ok: the daemon is the helper's child, the helper supervise-daemon's, as nobody with" \
        "no capability"

    echo "== after a SIGKILL of the daemon, exactly one is back"
    watcher=$(pids_running "$supervisor")
    killed=$daemon
    killed_at=$(now)
    kill -KILL "$daemon"
    for _ in $(seq 100); do
        daemon=$(listening_daemon) && [ "$daemon" != "$killed" ] && break
        sleep 0.02
    done
    back_at=$(now)
    if ! daemon=$(listening_daemon) || [ "$daemon" = "$killed" ]; then
        fail "no daemon is back 2 s after the SIGKILL"
    fi
    echo "the daemon was back $(awk -v a="$killed_at" -v b="$back_at" \
        'BEGIN { printf "%.2f", b - a }') s after the SIGKILL"
    [ "$(count_processes)" -eq 1 ] || fail "more than one daemon: $(pids_of_binary "$binary")"
    [ "$(pids_running "$helper" | wc -l)" -eq 1 ] || fail "helpers: $(pids_running "$helper")"
    [ "$(pids_running "$supervisor")" = "$watcher" ] || fail "supervise-daemon was replaced"
    expect_supervisor_logged "^<28>.*/run-unprivileged, pid [0-9]+, exited with return code 137$"
    expect_redirect "http://127.0.0.1/back" "https://127.0.0.1/back"
    expect_unprivileged "$nobody" "$daemon"

    echo "== restart with HTTPS_PORT in conf.d"
    expect_port_followed

    echo "== stop while a worker serves"
    expect_stop_while_serving

    echo "== port 80 held by another program"
    expect_port_held "<27>ERROR: quillgate failed to start"

    echo "== $shell as /bin/sh, supervised: the cap, without control groups"
    expect_cap_held 2
done

echo "== dash as /bin/sh, unsupervised (no supervise-daemon): start, status"
shell=dash
ln -sf /bin/dash "$root/usr/bin/sh"
rm "$supervisor"
reset_openrc_state "$root"
echo "$conf" >"$root/etc/conf.d/quillgate"
expect_start ""

echo "== restart with HTTPS_PORT in conf.d"
expect_port_followed

echo "== stop while a worker serves"
expect_stop_while_serving

echo "== a daemon that died"
service start
expect_status 0
kill -KILL "$(pids_of_binary "$binary")"
wait_not_listening || fail "the killed daemon still listens"
service status
expect_status 32
expect_logged "<27>status: crashed" # OpenRC's eerror goes to the log too
service restart
expect_status 0
expect_redirect "http://127.0.0.1/d" "https://127.0.0.1:8443/d"
service stop
expect_status 0

echo "== port 80 held by another program"
expect_port_held "<27>ERROR: quillgate failed to start"

echo "== dash as /bin/sh, unsupervised: the cap, without control groups"
expect_cap_held 0
