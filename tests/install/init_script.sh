#!/bin/bash
# The installed init script, run for real under dash and under BusyBox (its sh and its applets
# only), in a throwaway root holding the installed files at their places, and no setpriv at
# all (neither util-linux's nor BusyBox's applet): it starts the daemon through the start helper
# installed beside it:
# - without that helper, start says so and starts nothing; with DAEMON_USER=root in the
#   defaults file it starts the daemon as root, needing no helper;
# - status exits 3 with no daemon; start gives a listening daemon (the redirect comes back, to
#   443), run as nobody holding only CAP_NET_BIND_SERVICE, and its workers too; status then
#   exits 0 naming it; a second start starts no second daemon;
# - on a machine running systemd (/run/systemd/system, a systemctl stand-in), start starts the
#   unit, through Debian's /lib/lsb/init-functions, and not the daemon itself;
# - the daemon runs as the system user _quillgate once there is one, as DAEMON_USER when the
#   defaults file names one, and does not start when that user does not exist;
# - restart after HTTPS_PORT is changed in the defaults file gives redirects to that port;
# - stop, while a worker holds a client, leaves no process of the binary; status exits 3;
# - try-restart restarts the daemon that the script started, with the port of the defaults file;
#   a daemon started by hand it leaves alone, with no record left, with the record of a daemon
#   that has ended, or with a record naming a pid that another process has; start does not make
#   that daemon the script's, and status says whose it is;
# - after the daemon died, neither its worker still serving a client nor another quillgate
#   binary that took port 80 is taken for the daemon: status exits 1 (a record is left), start
#   fails and says so, the log says why; stop ends the worker and leaves the other process
#   alone;
# - the daemon's processes are capped at what start says, worked out from the machine's memory
#   (install.memory_cap tries that for made-up machines): under a flood of silent connections
#   its workers reach the cap and never pass it (tests/harness/flood.py), a client then is
#   closed unanswered, and one after the flood gets its redirect; TASKS_MAX in the defaults file
#   sets another cap, and one that is not a whole number from 8 up is refused; as root nothing
#   caps it, and start says so.
# Usage: init_script.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
enter_namespaces "$@"
shift
stage=$3/stage
script=$stage/etc/init.d/quillgate

shells=(dash)
if command -v busybox >/dev/null; then
    shells+=(busybox)
else
    echo "busybox is not installed: only dash"
fi

echo "== syntax"
dash -n "$script" || fail "dash -n"
if command -v busybox >/dev/null; then busybox sh -n "$script" || fail "busybox sh -n"; fi
bash --posix -n "$script" || fail "bash --posix -n"
echo "ok"

root=$WORK/root
make_throwaway_root "$root"
copy_tree_into "$stage" "$root"
binary=$root/usr/sbin/quillgate
# No user _quillgate in the root, whether or not this machine has one (the cases below add it).
sed -i '/^_quillgate:/d' "$root/etc/passwd" "$root/etc/group"
if command -v busybox >/dev/null; then
    mkdir "$root/busybox-bin"
    chroot "$root" /bin/busybox --install -s /busybox-bin
fi
# No setpriv anywhere: util-linux's taken out of the root, and BusyBox's applet too.
rm -f "$root/usr/bin/setpriv" "$root/busybox-bin/setpriv"
! chroot "$root" /bin/sh -c 'PATH=$PATH:/busybox-bin command -v setpriv' ||
    fail "a setpriv is left in the root"
helper=$(sed -n 's/^RUN_UNPRIVILEGED=//p' "$root/etc/init.d/quillgate")
[ -x "$root$helper" ] || fail "the init script names the start helper '$helper', not installed"

# Runs the init script with ACTION in the root under the current shell; prints its output and
# sets rc to its status.
init() {
    rc=0
    case $shell in
    dash)
        output=$(chroot "$root" env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            /bin/dash /etc/init.d/quillgate "$1" 2>&1) || rc=$?
        ;;
    busybox)
        output=$(chroot "$root" /bin/busybox env -i PATH=/busybox-bin \
            /bin/busybox sh /etc/init.d/quillgate "$1" 2>&1) || rc=$?
        ;;
    esac
    echo "$shell: $1 -> $rc: $output"
}

expect_status() {
    [ "$rc" -eq "$1" ] || fail "$shell: expected status $1, got $rc: $output"
}

count_processes() {
    pids_of_binary "$1" | wc -l
}

# Prints "UID:GID" of the user NAME of the root.
ids_of() {
    echo "$(chroot "$root" id -u "$1"):$(chroot "$root" id -g "$1")"
}

# Asserts that the one process of the binary, the daemon, runs as the user NAME of the root
# holding only CAP_NET_BIND_SERVICE, or as root with every privilege.
expect_daemon_user() {
    local daemon
    daemon=$(pids_of_binary "$binary")
    [ "$(count_processes "$binary")" -eq 1 ] || fail "more than the daemon runs: $daemon"
    if [ "$1" = root ]; then
        [ "$(awk '/^Uid:/ { print $2 }' "/proc/$daemon/status")" = 0 ] || fail "not run as root"
        echo "ok: $daemon runs as root"
    else
        expect_unprivileged "$(ids_of "$1")" "$daemon"
    fi
}

for shell in "${shells[@]}"; do
    echo "== $shell: without the start helper"
    rm -f "$root/etc/default/quillgate"
    mv "$root$helper" "$root$helper.away"
    init start
    [ "$rc" -ne 0 ] || fail "start reported success without the start helper"
    [[ $output == *"start helper $helper is missing"* ]] ||
        fail "start does not say what is missing"
    [ "$(count_processes "$binary")" -eq 0 ] || fail "started without the start helper"
    echo DAEMON_USER=root >"$root/etc/default/quillgate"
    init start
    expect_status 0
    expect_daemon_user root
    init stop
    expect_status 0
    rm -f "$root/etc/default/quillgate"
    mv "$root$helper.away" "$root$helper"

    echo "== $shell"
    init status
    expect_status 3
    init start
    expect_status 0
    expect_redirect "http://127.0.0.1/a?b" "https://127.0.0.1/a?b"
    expect_daemon_user nobody
    init status
    expect_status 0
    daemon=$(pids_of_binary "$binary")
    [[ $output == *"pid $daemon"* ]] || fail "status does not name the daemon $daemon"
    init start
    expect_status 0
    [ "$(pids_of_binary "$binary")" = "$daemon" ] || fail "a second start changed the daemons"

    echo HTTPS_PORT=8443 >"$root/etc/default/quillgate"
    init restart
    expect_status 0
    expect_redirect "http://127.0.0.1/c" "https://127.0.0.1:8443/c"
    [ "$(count_processes "$binary")" -eq 1 ] || fail "restart left more than one process"
    [ "$(pids_of_binary "$binary")" != "$daemon" ] || fail "restart kept the old daemon"

    exec 5<>/dev/tcp/127.0.0.1/80 # a silent client: its worker waits for it
    for _ in $(seq 50); do [ "$(count_processes "$binary")" -eq 2 ] && break; sleep 0.1; done
    [ "$(count_processes "$binary")" -eq 2 ] || fail "no worker for the silent client"
    # shellcheck disable=SC2046
    expect_unprivileged "$(ids_of nobody)" $(pids_of_binary "$binary")
    init stop
    expect_status 0
    [ "$(count_processes "$binary")" -eq 0 ] || fail "stop left $(pids_of_binary "$binary")"
    exec 5>&-
    wait_not_listening || fail "port 80 is still held after stop"
    init status
    expect_status 3

    if [ "$shell" = dash ] && [ ! -e "$root/lib/lsb/init-functions.d/40-systemd" ]; then
        echo "no /lib/lsb/init-functions.d/40-systemd (package systemd): the handing to the unit is not tried"
    elif [ "$shell" = dash ]; then
        echo "== dash: on a machine running systemd, the unit is the one started"
        mkdir -p "$root/run/systemd/system"
        printf '#!/bin/sh\necho "$*" >>/run/systemctl.calls\n' >"$root/usr/local/sbin/systemctl"
        chmod 755 "$root/usr/local/sbin/systemctl"
        init start
        expect_status 0
        grep -qx -- "--no-pager start quillgate.service" "$root/run/systemctl.calls" ||
            fail "start did not go to the unit: $(cat "$root/run/systemctl.calls")"
        [ "$(count_processes "$binary")" -eq 0 ] || fail "start ran the daemon itself"
        rm -r "$root/run/systemd" "$root/run/systemctl.calls" "$root/usr/local/sbin/systemctl"
    fi

    echo "== $shell: which user"
    # DAEMON_USER in the defaults file; whether the system user _quillgate exists; the user
    # that the daemon runs as ("-": none, it is not started).
    for case in "|no|nobody" "|yes|_quillgate" "daemon|yes|daemon" "nosuchuser|no|-"; do
        IFS='|' read -r setting dedicated expected <<<"$case"
        if [ "$dedicated" = yes ]; then
            set_root_user "$root" _quillgate 61750 61751
        else
            sed -i '/^_quillgate:/d' "$root/etc/passwd" "$root/etc/group"
        fi
        echo "DAEMON_USER=$setting" >"$root/etc/default/quillgate"
        init start
        if [ "$expected" = - ]; then
            [ "$rc" -ne 0 ] && [[ $output == *"no user $setting"* ]] ||
                fail "DAEMON_USER=$setting: start does not refuse"
            [[ $output == *"failed (as the user $setting, whose processes may number "[1-9]*" at most)"* ]] ||
                fail "DAEMON_USER=$setting: start does not say whom it failed to start: $output"
            [ "$(count_processes "$binary")" -eq 0 ] || fail "started as a user that is not"
        else
            expect_status 0
            expect_daemon_user "$expected"
            [[ $output == *"user $expected, at most "[1-9]*" processes, for "[1-9]*" MiB of memory ("*") at "[1-9]*" KiB a worker)" ]] ||
                fail "start does not name the user, the cap and where it came from"
            expect_redirect "http://127.0.0.1/u" "https://127.0.0.1/u"
        fi
        init stop
    done
    echo "== $shell: the cap on the daemon's processes"
    # The system user _quillgate with an id of this test's alone: RLIMIT_NPROC counts every
    # process of the user.
    set_root_user "$root" _quillgate "$CAP_UID"
    # TASKS_MAX of the defaults file; the cap that holds then ("memory": the one that start
    # names for the machine's memory; "-": start refuses).
    for case in "|memory" "24|24" "7|-" "08|-" "4194305|-" "many|-"; do
        IFS='|' read -r setting cap <<<"$case"
        echo "TASKS_MAX=$setting" >"$root/etc/default/quillgate"
        init start
        if [ "$cap" = - ]; then
            [ "$rc" -ne 0 ] && [[ $output == *"TASKS_MAX=$setting is not a whole number"* ]] ||
                fail "TASKS_MAX=$setting: start does not refuse"
            [ "$(count_processes "$binary")" -eq 0 ] || fail "started with TASKS_MAX=$setting"
            continue
        fi
        expect_status 0
        if [ "$cap" = memory ]; then
            cap=$(sed -n 's/.*user _quillgate, at most \([1-9][0-9]*\) processes, for [1-9][0-9]* MiB of memory (.*) at [1-9][0-9]* KiB a worker)$/\1/p' <<<"$output")
            [ -n "$cap" ] || fail "start does not name the cap for the memory"
        else
            [[ $output == *"user _quillgate, at most $cap processes, as TASKS_MAX sets)" ]] ||
                fail "start does not name the cap of $cap"
        fi
        expect_cap "$binary" "$cap"
        init stop
    done
    # Root is not held to RLIMIT_NPROC, and the init script makes no control group.
    printf '%s\n' DAEMON_USER=root TASKS_MAX=24 >"$root/etc/default/quillgate"
    init start
    expect_status 0
    [[ $output == *"runs as root, whom RLIMIT_NPROC does not hold: nothing caps"* ]] ||
        fail "start does not say that nothing caps a daemon run as root"
    expect_uncapped "$binary" 24
    init stop
    sed -i '/^_quillgate:/d' "$root/etc/passwd" "$root/etc/group"
    rm -f "$root/etc/default/quillgate"

    init start
    expect_status 0
    daemon=$(pids_of_binary "$binary")
    echo HTTPS_PORT=8444 >"$root/etc/default/quillgate"
    init try-restart
    expect_status 0
    expect_redirect "http://127.0.0.1/t" "https://127.0.0.1:8444/t"
    [ "$(pids_of_binary "$binary")" != "$daemon" ] || fail "try-restart kept the daemon it started"
    init stop
    for record in none ended other; do
        case $record in
        none) rm -f "$root/run/quillgate.pid" ;;
        ended) sh -c 'echo $$' >"$root/run/quillgate.pid" ;;
        other) echo $$ >"$root/run/quillgate.pid" ;; # this shell
        esac
        chroot "$root" /usr/sbin/quillgate 9443
        wait_listening || fail "the daemon started by hand does not listen"
        daemon=$(pids_of_binary "$binary")
        for action in start try-restart status; do
            init $action
            expect_status 0
            [ "$(pids_of_binary "$binary")" = "$daemon" ] ||
                fail "$action, with the record '$record', changed the daemon started by hand"
        done
        [[ $output == *"pid $daemon), not started by this script" ]] ||
            fail "status does not say that the script did not start the daemon"
        expect_redirect "http://127.0.0.1/h" "https://127.0.0.1:9443/h"
        kill "$daemon"
        wait_not_listening || fail "the daemon started by hand did not end"
    done

    # A daemon that died while a worker was serving, and another build of quillgate (not the
    # installed binary) that took port 80 since: the worker left is not taken for the daemon,
    # nor is the other process; start fails and says so; stop ends the worker and leaves the
    # other process alone.
    init start
    expect_status 0
    daemon=$(pids_of_binary "$binary")
    exec 5<>/dev/tcp/127.0.0.1/80 # a silent client: its worker waits for it, at most 4 s
    for _ in $(seq 50); do [ "$(count_processes "$binary")" -eq 2 ] && break; sleep 0.1; done
    # Stopped, the worker outlives its 4 s alarm however slow this machine is today; it goes
    # on (and meets its alarm) once continued, before the stop below.
    worker=$(pids_of_binary "$binary" | grep -v -x "$daemon")
    kill -STOP "$worker"
    kill -KILL "$daemon"
    for _ in $(seq 50); do [ -d "/proc/$daemon" ] || break; sleep 0.1; done
    [ "$(count_processes "$binary")" -eq 1 ] || fail "no worker outlived the daemon"
    init status
    expect_status 1
    mkdir -p "$root/opt/other"
    cp "$binary" "$root/opt/other/quillgate"
    chroot "$root" /opt/other/quillgate 9443
    wait_listening || fail "the other quillgate does not listen"
    init status
    expect_status 1
    init start
    [ "$rc" -ne 0 ] || fail "start reported success while port 80 is another's"
    [[ $output == *"did not start listening"* ]] || fail "start does not say it failed"
    expect_logged "<11>quillgate: bind port 80: $(address_in_use "$binary")"
    [ "$(count_processes "$binary")" -eq 1 ] || fail "the worker should still be there"
    kill -CONT "$worker"
    init stop
    expect_status 0
    [ "$(count_processes "$binary")" -eq 0 ] || fail "stop left $(pids_of_binary "$binary")"
    exec 5>&-
    expect_redirect "http://127.0.0.1/d" "https://127.0.0.1:9443/d"
    # shellcheck disable=SC2046
    kill $(pids_of_binary "$root/opt/other/quillgate")
    wait_not_listening || fail "the other quillgate did not end"
done
