#!/bin/bash
# scripts/start-daemon, the README's first command, on Debian 13: run as root from a copy of the
# sources in a throwaway copy of the Debian 13 root (debian13.sh), it installs what it lacks from
# Debian 13's archive, builds the daemon as it ships with Debian 13's compiler (GCC 14) and musl
# (1.2.5), without a compiler or linker warning, and starts it as nobody (the system has no
# _quillgate without the package) holding at most CAP_NET_BIND_SERVICE, jailed; the daemon
# answers exactly, and the kill that the script prints stops it.
#
# The daemon binds port 80, so it runs in a network namespace of the test's own, from which apt
# must still reach Debian's archive. slirp4netns gives that namespace a network in user space
# (NAMESPACE_NETWORK=user-mode, lib.sh): its traffic leaves through this machine's stack as one
# program's sockets, so nothing of the machine's network changes and no other namespace sees
# the daemon's port 80. It is Debian's own package, where a forwarding proxy for the archive
# alone would be one more program of the project's to keep. What may leave is still only apt's,
# to the archive: the namespace asks no name server (the address of the archive's host, or of
# apt's proxy where this machine's apt has one, looked up here first, is in the root's
# /etc/hosts), cannot reach this machine's loopback, and the root's apt sources name the archive
# that the root was made from alone (debian13.sh), which the test checks. An archive or proxy on
# this machine's loopback is out of the namespace's reach: the test is skipped then.
#
# apt's lists and downloads are kept in build/debian13/apt, bound over the root's, so that a
# second run fetches nothing new; they go when the root is made again.
# Usage: debian13_start_daemon.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/debian13.sh"
if [ "${1:-}" != --inside ]; then
    [ -c /dev/net/tun ] || skip "no /dev/net/tun here, through which slirp4netns gives a way out"
    debian13_root "$2"
    "$2/scripts/install-deps" slirp4netns || fail "cannot install slirp4netns"
    # The host that apt in the root connects to: the proxy's, or the archive's.
    ARCHIVE_HOST=$("$2/scripts/debian-archive" --host "${DEBIAN13_PROXY:-$DEBIAN13_ARCHIVE}") ||
        fail "no host to reach Debian 13's archive through"
    ARCHIVE_ADDRESS=$(getent ahostsv4 "$ARCHIVE_HOST" | awk '{ print $1; exit }') || true
    [ -n "$ARCHIVE_ADDRESS" ] || fail "cannot look up an IPv4 address of $ARCHIVE_HOST"
    case $ARCHIVE_ADDRESS in
    127.*) skip "$ARCHIVE_HOST is this machine's loopback, which the namespace cannot reach" ;;
    esac
    export ARCHIVE_HOST ARCHIVE_ADDRESS NAMESPACE_NETWORK=user-mode
fi
enter_namespaces "$@"
shift
source_dir=$2

root=$WORK/root
make_throwaway_root "$root" "$DEBIAN13_ROOT"
sources=$(cat "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/*.list 2>/dev/null |
    grep -v '^#' | grep .) || true
[ "$sources" = "deb $DEBIAN13_ARCHIVE $debian13_suite main" ] ||
    fail "the root's apt sources are not Debian's archive alone: $sources"
echo "$ARCHIVE_ADDRESS $ARCHIVE_HOST" >>"$root/etc/hosts"
: >"$root/etc/resolv.conf"
cache=$DEBIAN13_HOME/apt
if [ ! -d "$cache/lists" ]; then
    mkdir -p "$cache/archives/partial"
    cp -a "$DEBIAN13_ROOT/var/lib/apt/lists" "$cache/lists"
fi
mount --bind "$cache/lists" "$root/var/lib/apt/lists"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"

copy_sources "$source_dir" "$root/src/quillgate"
echo "== scripts/start-daemon 8443, in the Debian 13 root"
start=$(date +%s)
status=0
chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    /src/quillgate/scripts/start-daemon 8443 >"$WORK/start-daemon.out" 2>&1 || status=$?
output=$(cat "$WORK/start-daemon.out")
[ "$status" -eq 0 ] || fail "start-daemon exits $status: $(tail -30 <<<"$output")"
echo "it took $(($(date +%s) - start)) s; apt: $(grep -E '^(Need to get|[0-9]+ upgraded)' <<<"$output" |
    tr '\n' ' ')"
tail -1 <<<"$output"
# -Werror makes the compiler's warnings errors; the linker's are not, and are faults too. What
# the package tools say while apt installs the compiler is Debian's business, not the build's.
! grep -i 'warning:' <<<"$output" | grep -vE '^(dpkg|debconf|update-alternatives|W): ' ||
    fail "start-daemon's build warns (above)"

compiler=$(sed -n 's/^CMAKE_CXX_COMPILER_VERSION:[A-Z]*=//p' \
    "$root/src/quillgate/build/release/CMakeCache.txt")
[ -n "$compiler" ] || compiler=$(chroot "$root" g++ -dumpfullversion)
musl=$(chroot "$root" dpkg-query -W -f='${Version}' musl-dev)
[[ $compiler == 14.* ]] && [[ $musl == 1.2.5* ]] ||
    fail "built with g++ $compiler and musl $musl, not Debian 13's GCC 14 and musl 1.2.5"
echo "ok: built with g++ $compiler and musl-dev $musl, no warning"

binary=$root/src/quillgate/build/release/quillgate
pid=$(sed -n 's/^quillgate runs as nobody (pid \([0-9]*\),.*/\1/p' <<<"$output")
[ -n "$pid" ] && [ "$(pids_of_binary "$binary")" = "$pid" ] ||
    fail "start-daemon names pid '$pid'; the daemon is $(pids_of_binary "$binary")"
expect_unprivileged "$(chroot "$root" id -u nobody):$(chroot "$root" id -g nobody)" "$pid"
expect_exact_redirect 192.0.2.7:80 "/login?next=1" "https://192.0.2.7:8443/login?next=1"
stop=$(sed -n 's/.*stop it with: sudo //p' <<<"$output")
[ "$stop" = "kill $pid" ] || fail "start-daemon says to stop it with '$stop'"
$stop
wait_not_listening || fail "'$stop' did not stop the daemon"
echo "ok: '$stop' stopped it"
