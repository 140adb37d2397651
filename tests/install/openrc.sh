#!/bin/bash
# The OpenRC service script, run for real by OpenRC (rc-service, openrc-run) in a throwaway root
# whose OpenRC state (/run/openrc) belongs to this namespace, from a tree configured with
# -DQUILLGATE_INIT_SYSTEM=openrc. OpenRC comes from Debian's packages, downloaded once into the
# build folder and unpacked into the root alone: it is never installed on this machine.
# - the install puts the script at /etc/init.d/quillgate, its settings at /etc/conf.d/quillgate,
#   and no init script for sysvinit; cpack refuses to make a Debian package of it;
# - the service runs with dash as /bin/sh, and again with BusyBox's sh (Alpine's), in a root with
#   no setpriv at all (util-linux's taken out): the daemon starts through the start helper;
#   - start first starts what provides net (a stand-in service), then the daemon: it listens
#     and redirects to 443 with the settings as installed, and it and its workers run as nobody
#     holding only CAP_NET_BIND_SERVICE; status exits 0 naming it;
#   - restart after HTTPS_PORT is set in conf.d gives one daemon redirecting to that port;
#   - stop, while a worker holds a client, leaves no process of the binary; status exits 3;
#   - a daemon that died is reported crashed (32), and restart brings it back;
#   - with port 80 held by another program (another quillgate binary), start fails and says
#     so, and the log says why;
#   - the daemon's processes are capped at what start says, worked out from the machine's
#     memory (under dash), or at TASKS_MAX of conf.d (under BusyBox's sh): under a flood of
#     silent connections its workers reach the cap and never pass it
#     (tests/harness/flood.py), a client then is closed unanswered, and one after the flood
#     gets its redirect. No control group is mounted in the root, so the cap is RLIMIT_NPROC
#     (OpenRC gives the service's group a pids.max only on cgroup v2, which needs the pids
#     controller, on cgroup v1 alone on this machine); the script asks for that pids.max all
#     the same, as openrc-run reads it.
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

# OpenRC runs service scripts with /bin/sh: dash here, BusyBox's ash on Alpine.
shells=(dash)
if command -v busybox >/dev/null; then
    shells+=(busybox)
else
    echo "busybox is not installed: only dash"
fi
conf=$(cat "$root/etc/conf.d/quillgate")
for shell in "${shells[@]}"; do
    echo "== $shell as /bin/sh: start, status"
    ln -sf "/bin/$shell" "$root/usr/bin/sh"
    reset_openrc_state "$root"
    echo "$conf" >"$root/etc/conf.d/quillgate"
    service status
    expect_status 3
    service start
    expect_status 0
    [[ $output == *"quillgate started (pid "*", user nobody, at most "[1-9]*" processes, for "[1-9]*" MiB of memory ("*") at "[1-9]*" KiB a worker)"* ]] ||
        fail "start does not name the user, the cap and where it came from"
    [ -L "$root/run/openrc/started/standin-net" ] || fail "start did not first start net"
    expect_redirect "http://127.0.0.1/a?b" "https://127.0.0.1/a?b"
    daemon=$(pids_of_binary "$binary")
    expect_unprivileged "$nobody" "$daemon"
    service status
    expect_status 0
    [[ $output == *"started (pid $daemon)"* ]] || fail "status does not name the daemon $daemon"

    echo "== restart with HTTPS_PORT in conf.d"
    echo HTTPS_PORT=8443 >>"$root/etc/conf.d/quillgate"
    service restart
    expect_status 0
    expect_redirect "http://127.0.0.1/c" "https://127.0.0.1:8443/c"
    [ "$(count_processes)" -eq 1 ] || fail "restart left more than one process"
    [ "$(pids_of_binary "$binary")" != "$daemon" ] || fail "restart kept the old daemon"

    echo "== stop while a worker serves"
    exec 5<>/dev/tcp/127.0.0.1/80 # a silent client: its worker waits for it
    for _ in $(seq 50); do [ "$(count_processes)" -eq 2 ] && break; sleep 0.1; done
    [ "$(count_processes)" -eq 2 ] || fail "no worker for the silent client"
    # shellcheck disable=SC2046
    expect_unprivileged "$nobody" $(pids_of_binary "$binary")
    service stop
    expect_status 0
    [ "$(count_processes)" -eq 0 ] || fail "stop left $(pids_of_binary "$binary")"
    exec 5>&-
    wait_not_listening || fail "port 80 is still held after stop"
    service status
    expect_status 3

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
    mkdir -p "$root/opt/other"
    cp "$binary" "$root/opt/other/quillgate"
    chroot "$root" /opt/other/quillgate 9443
    wait_listening || fail "the other program does not listen"
    service start
    [ "$rc" -ne 0 ] || fail "start reported success while port 80 is another's"
    [[ $output == *"did not start listening on port 80"* ]] || fail "start does not say it failed"
    expect_logged "<11>quillgate: bind port 80: $(address_in_use "$binary")" \
        "<27>ERROR: quillgate failed to start"
    [ "$(count_processes)" -eq 0 ] || fail "a failed start left $(pids_of_binary "$binary")"
    service status
    expect_status 3
    # shellcheck disable=SC2046
    kill $(pids_of_binary "$root/opt/other/quillgate")
    wait_not_listening || fail "the other quillgate did not end"
    expect_nothing_logged

    echo "== $shell as /bin/sh: the cap, without control groups"
    # Under dash the cap for the machine's memory, under BusyBox one that conf.d sets where it
    # shows an example.
    echo "$conf" >"$root/etc/conf.d/quillgate"
    if [ "$shell" = busybox ]; then
        sed "s/^#TASKS_MAX=.*/TASKS_MAX=24/" <<<"$conf" >"$root/etc/conf.d/quillgate"
        grep -qx "TASKS_MAX=24" "$root/etc/conf.d/quillgate" ||
            fail "conf.d has no #TASKS_MAX= line"
    fi
    # The system user _quillgate, with an id of this test's alone: RLIMIT_NPROC counts every
    # process of the user.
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
    # The same cap asked of OpenRC for the service's control group on cgroup v2, as openrc-run
    # reads conf.d and then the script.
    asked=$(chroot "$root" /usr/bin/sh -c \
        '. /etc/conf.d/quillgate && . /etc/init.d/quillgate && echo "$rc_cgroup_settings"')
    [ "$(grep . <<<"$asked")" = "pids.max $cap" ] ||
        fail "the script asks OpenRC for the group's settings '$asked', not pids.max $cap"
    echo "ok: the script asks OpenRC for pids.max $cap"
    service stop
    expect_status 0
    sed -i '/^_quillgate:/d' "$root/etc/passwd" "$root/etc/group"
done
