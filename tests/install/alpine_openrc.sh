#!/bin/bash
# The x86_64 Alpine package of the release (release.sh's run), its files laid out as apk lays
# them out (tests/harness/apk.py) in a throwaway root whose /bin/sh and user tools are BusyBox's,
# as on Alpine: BusyBox built here from Debian's source with addgroup and adduser, which Debian's
# busybox-static lacks (cmake/busybox_from_source.cmake), and whose OpenRC is Debian's, unpacked
# into the root alone, its state (/run/openrc) this namespace's. The install scripts run as apk
# runs them: chrooted into the root, executed from /lib/apk/exec with apk's PATH, under
# BusyBox's sh.
# - .pre-install makes the system user and group _quillgate, ids in Alpine's system range, no
#   password, no home folder, the user named in its group's line; run again it changes nothing;
# - rc-service quillgate start starts the daemon under supervise-daemon, through the start
#   helper's supervising mode, which stays as _quillgate with no capability: the daemon answers
#   exactly, runs as _quillgate with CAP_NET_BIND_SERVICE alone (CapEff 400), jailed (Seccomp 2),
#   capped by RLIMIT_NPROC at what start says, and one more for the helper;
# - HTTPS_PORT set in /etc/conf.d/quillgate is followed after a restart, with one daemon;
# - after a SIGKILL of the daemon, supervise-daemon starts it again: exactly one daemon, another,
#   answering as before;
# - rc-service quillgate stop leaves no process of the binary and no supervisor;
# - .pre-deinstall, with the service started and a worker holding a client, leaves none either,
#   and OpenRC has the service stopped;
# - .pre-deinstall in an offline root (what apk --root removes from) given this machine's /proc,
#   as apk 3.0 gives it, leaves alone a daemon of this machine's own at the same path.
# Usage: alpine_openrc.sh BUILD_DIR SOURCE_DIR BUSYBOX
set -euo pipefail
source "$(dirname "$0")/lib.sh"
# OpenRC's packages in a folder of this test's own: openrc.sh, which may run beside it, fetches
# its own.
if [ "${1:-}" != --inside ]; then
    debs=$1/tests/install/alpine-openrc-debs
    fetch_openrc "$debs" || skip "$(tail -1 "$debs.log")"
fi
enter_namespaces "$@"
shift
build=$1
source_dir=$2
busybox=$3
debs=$build/tests/install/alpine-openrc-debs
version=$(sed -n 's/^project(quillgate VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
pkgver=$version-r0
apk=$build/tests/install/release-files/quillgate-$pkgver-alpine-x86_64.apk
[ -f "$apk" ] || fail "no $apk: the release was not written"
[ -x "$busybox" ] || fail "no BusyBox at $busybox"
# The list is read whole: grep -q would stop at its line, and BusyBox's write of the rest then
# fails the pipeline by SIGPIPE.
applets=$("$busybox" --list)
for applet in sh addgroup adduser; do
    grep -qx "$applet" <<<"$applets" || fail "$busybox has no $applet"
done

root=$WORK/root
make_throwaway_root "$root"
unpack_openrc "$debs" "$root"
# BusyBox as Alpine has it: /bin/sh, and the tools that the install scripts call, in place of
# Debian's (adduser is a Perl program there).
cp "$busybox" "$root/usr/bin/busybox"
ln -sf busybox "$root/usr/bin/sh"
for applet in adduser addgroup; do ln -sf ../bin/busybox "$root/usr/sbin/$applet"; done
sed -i '/^_quillgate:/d' "$root/etc/passwd" "$root/etc/group" "$root/etc/shadow"
scripts=$WORK/scripts
PYTHONPATH=$source_dir/tests PYTHONDONTWRITEBYTECODE=1 \
    python3 -m harness.apk extract "$apk" "$root" "$scripts"
binary=$root/usr/sbin/quillgate

# Runs the install script NAME (.pre-install) as apk does, in the root ROOT ($root unless given):
# written into its /lib/apk/exec, run there chrooted, by itself (its #! line names the shell),
# with apk's PATH and the package's version as its argument.
run_script() {
    local name=$1 into=${2:-$root} exec=/lib/apk/exec/quillgate-$pkgver$1
    mkdir -p "$into/lib/apk/exec"
    cp "$scripts/$name" "$into$exec"
    chmod 755 "$into$exec"
    chroot "$into" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$exec" "$pkgver" ||
        fail "$name exited with $?"
    rm "$into$exec"
}

# Runs rc-service quillgate ACTION in the root; prints its output and sets rc to its status.
service() {
    rc=0
    output=$(chroot "$root" env EINFO_COLOR=no rc-service quillgate "$1" 2>&1) || rc=$?
    # What Debian's own scripts in the root make OpenRC say, of them and of insserv's settings.
    output=$(grep -v -e "needs non existent service" -e '"/etc/insserv.conf"' <<<"$output" ||
        true)
    echo "$1 -> $rc: $output"
}
expect_status() {
    [ "$rc" -eq "$1" ] || fail "expected status $1, got $rc: $output"
}
count_processes() {
    pids_of_binary "$binary" | wc -l
}
# The pid of the daemon, the process of the binary that listens on port 80; waits up to 5 s.
listening_daemon() {
    local DAEMON=$binary NAME=quillgate pid
    for _ in $(seq 50); do
        if pid=$(daemon_pid); then
            echo "$pid"
            return 0
        fi
        sleep 0.1
    done
    return 1
}
# The pids of the supervisors that OpenRC started for the service (comm holds 15 characters:
# "supervise-daemo").
supervisors() {
    local dir comm args
    for dir in /proc/[0-9]*; do
        { read -r comm <"$dir/comm"; } 2>/dev/null || continue
        [ "$comm" = supervise-daemo ] || continue
        args=$(tr '\0' ' ' <"$dir/cmdline" 2>/dev/null) || continue
        if [[ $args == "supervise-daemon quillgate "* ]]; then
            echo "${dir#/proc/}"
        fi
    done
}

echo "== .pre-install makes the user"
run_script .pre-install
user=$(grep '^_quillgate:' "$root/etc/passwd") || fail "no user _quillgate: $(tail -3 "$root/etc/passwd")"
group=$(grep '^_quillgate:' "$root/etc/group") || fail "no group _quillgate"
IFS=: read -r _ _ uid gid _ home shell <<<"$user"
IFS=: read -r _ _ group_id members <<<"$group"
[ "$gid" = "$group_id" ] || fail "the user's group is $gid, not _quillgate's $group_id"
[ "$uid" -ge 100 ] && [ "$uid" -le 999 ] && [ "$gid" -ge 100 ] && [ "$gid" -le 999 ] ||
    fail "ids $uid:$gid, outside the system range 100 to 999"
[ "$home:$shell" = /nonexistent:/sbin/nologin ] || fail "home $home, shell $shell"
[ ! -e "$root/nonexistent" ] || fail "a home folder was made"
# BusyBox's adduser -G names the user in the group's line, as on Alpine.
[ "$members" = _quillgate ] || fail "the group's members: $members"
[ "$(grep '^_quillgate:' "$root/etc/shadow" | cut -d: -f2)" = '!' ] ||
    fail "the user has a password: $(grep '^_quillgate:' "$root/etc/shadow")"
before=$(cat "$root/etc/passwd" "$root/etc/group" "$root/etc/shadow")
run_script .pre-install
[ "$(cat "$root/etc/passwd" "$root/etc/group" "$root/etc/shadow")" = "$before" ] ||
    fail "a second .pre-install changed the users"
echo "ok: _quillgate $uid:$gid, a system user without password or home; a second run changes nothing"
# RLIMIT_NPROC counts the processes of a user id across the machine: an id that no other process
# has, here or in a test beside this one, keeps the cap exact.
sed -i "s/^_quillgate:x:$uid:$gid:/_quillgate:x:$CAP_UID:$CAP_UID:/" "$root/etc/passwd"
sed -i "s/^_quillgate:x:$gid:/_quillgate:x:$CAP_UID:/" "$root/etc/group"

echo "== start under supervise-daemon"
conf=$(cat "$root/etc/conf.d/quillgate")
service start
expect_status 0
[[ $output == *"quillgate started"*"user _quillgate, at most "[1-9]*" processes"* ]] ||
    fail "start does not name the user and the cap"
cap=$(sed -n 's/.*user _quillgate, at most \([1-9][0-9]*\) processes.*/\1/p' <<<"$output")
daemon=$(listening_daemon) || fail "no daemon listens after start"
[ -n "$(supervisors)" ] || fail "no supervise-daemon keeps the service"
expect_exact_redirect 127.0.0.1 "/a?b" "https://127.0.0.1/a?b"
expect_unprivileged "$CAP_UID:$CAP_UID" "$daemon"
effective=$(awk '$1 == "CapEff:" { print $2 }' "/proc/$daemon/status")
[ "$effective" = 0000000000000400 ] || fail "the daemon's CapEff is $effective, not 400"
# RLIMIT_NPROC counts the supervising helper too, which runs as the same user: one more.
limits=$(awk '/^Max processes/ { print $3, $4 }' "/proc/$daemon/limits")
[ "$limits" = "$((cap + 1)) $((cap + 1))" ] ||
    fail "the daemon's RLIMIT_NPROC is $limits, not $cap as start says and one for the helper"
helper=$(awk '/^PPid:/ { print $2 }' "/proc/$daemon/status")
[ "$(tr '\0' ' ' <"/proc/$helper/cmdline")" = \
    "/usr/libexec/quillgate/run-unprivileged --supervise --nproc=$cap _quillgate /usr/sbin/quillgate 443 " ] ||
    fail "the daemon's parent is no supervising helper: $(tr '\0' ' ' <"/proc/$helper/cmdline")"
[ "$(awk '/^PPid:/ { print $2 }' "/proc/$helper/status")" = "$(supervisors)" ] ||
    fail "the helper's parent is not the service's supervise-daemon"
[ "$(awk '/^Uid:/ { print $2 $3 $4 $5 } /^CapEff:/ { print $2 }' "/proc/$helper/status" | tr -d '\n')" = \
    "$CAP_UID$CAP_UID$CAP_UID${CAP_UID}0000000000000000" ] || fail "the helper is not _quillgate without capabilities"
echo "ok: $daemon runs as _quillgate, CapEff 400, Seccomp 2, RLIMIT_NPROC $cap and the helper's;" \
    "its parent the helper $helper, as _quillgate with no capability, under supervise-daemon"

echo "== HTTPS_PORT in conf.d, then restart"
echo HTTPS_PORT=8443 >>"$root/etc/conf.d/quillgate"
service restart
expect_status 0
restarted=$(listening_daemon) || fail "no daemon listens after restart"
[ "$restarted" != "$daemon" ] || fail "restart kept the old daemon"
expect_exact_redirect 127.0.0.1 /c "https://127.0.0.1:8443/c"
[ "$(count_processes)" -eq 1 ] || fail "restart left $(pids_of_binary "$binary")"

echo "== SIGKILL of the daemon"
kill -KILL "$restarted"
back=
for _ in $(seq 100); do
    back=$(listening_daemon) && [ "$back" != "$restarted" ] && break
    sleep 0.1
done
[ -n "$back" ] && [ "$back" != "$restarted" ] || fail "the daemon was not started again"
expect_exact_redirect 127.0.0.1 /d "https://127.0.0.1:8443/d"
sleep 1
[ "$(count_processes)" -eq 1 ] || fail "after the SIGKILL: $(pids_of_binary "$binary")"
expect_unprivileged "$CAP_UID:$CAP_UID" "$back"
echo "ok: one daemon again, $back"

echo "== stop"
service stop
expect_status 0
[ "$(count_processes)" -eq 0 ] || fail "stop left $(pids_of_binary "$binary")"
[ -z "$(supervisors)" ] || fail "stop left the supervisor $(supervisors)"
wait_not_listening || fail "port 80 is still held after stop"
echo "ok: nothing left"

echo "== .pre-deinstall with the service started and a worker busy"
echo "$conf" >"$root/etc/conf.d/quillgate"
service start
expect_status 0
listening_daemon >/dev/null || fail "no daemon listens after start"
exec 5<>/dev/tcp/127.0.0.1/80 # a silent client: its worker waits for it
for _ in $(seq 50); do [ "$(count_processes)" -eq 2 ] && break; sleep 0.1; done
[ "$(count_processes)" -eq 2 ] || fail "no worker for the silent client"
run_script .pre-deinstall
[ "$(count_processes)" -eq 0 ] || fail ".pre-deinstall left $(pids_of_binary "$binary")"
[ -z "$(supervisors)" ] || fail ".pre-deinstall left the supervisor $(supervisors)"
exec 5>&-
service status
expect_status 3
echo "ok: nothing left, and OpenRC has the service stopped"

echo "== .pre-deinstall in an offline root, which apk 3.0 lends this machine's /proc"
# This namespace's own daemon at /usr/sbin/quillgate, the package's path: /usr/sbin is an overlay
# of this mount namespace alone.
mkdir "$WORK/sbin-upper" "$WORK/sbin-work"
mount -t overlay overlay \
    -o "lowerdir=/usr/sbin,upperdir=$WORK/sbin-upper,workdir=$WORK/sbin-work" /usr/sbin
cp "$binary" /usr/sbin/quillgate
/usr/sbin/quillgate
wait_listening || fail "this namespace's own daemon does not listen"
machine=$(pids_of_binary /usr/sbin/quillgate)
offline=$WORK/offline
mkdir -p "$offline/usr/bin" "$offline/proc" "$offline/dev"
ln -s usr/bin "$offline/bin"
cp "$busybox" "$offline/usr/bin/busybox"
for applet in sh env; do ln -s busybox "$offline/usr/bin/$applet"; done
PYTHONPATH=$source_dir/tests PYTHONDONTWRITEBYTECODE=1 \
    python3 -m harness.apk extract "$apk" "$offline" "$WORK/offline-scripts"
mount --rbind /proc "$offline/proc"
mount --rbind /dev "$offline/dev"
run_script .pre-deinstall "$offline"
[ "$(pids_of_binary /usr/sbin/quillgate)" = "$machine" ] ||
    fail "the offline root's .pre-deinstall ended this machine's daemon: $machine, now $(pids_of_binary /usr/sbin/quillgate)"
kill "$machine"
echo "ok: this machine's daemon of the same path is left running"
