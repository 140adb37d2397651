# Helpers for the install tests, sourced by each of them (bash).
# Each test re-runs itself in network, mount and pid namespaces of its own: port 80 is free
# there, the host's files are never written, every process ends with the namespace, and what
# the daemon logs reaches the test alone, never the machine's system log.

SKIP=77

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

skip() {
    echo "SKIP: $*" >&2
    exit "$SKIP"
}

# Re-runs the calling script inside fresh namespaces, with "--inside" before its arguments, and
# exits with its status; returns (to run the script's body) when already inside. There, WORK is
# a scratch folder on a tmpfs of the namespace's own: it goes when the namespace goes; and
# /dev/log is the test's own (capture_log). The network namespace has its loopback alone, unless
# NAMESPACE_NETWORK=user-mode asks for a way out too (start_user_mode_network).
enter_namespaces() {
    if [ "${1:-}" = --inside ]; then
        ip link set lo up || fail "cannot bring up lo in the namespace"
        if [ "${NAMESPACE_NETWORK:-}" = user-mode ]; then
            for _ in $(seq 100); do
                ip -4 -o addr show tap0 2>/dev/null | grep -q ' 10\.0\.2\.100/' && break
                sleep 0.1
            done
            ip -4 -o addr show tap0 2>/dev/null | grep -q ' 10\.0\.2\.100/' ||
                fail "slirp4netns gave the namespace no network"
        fi
        mount -t tmpfs -o mode=0755 tmpfs "$WORK" || fail "cannot mount a tmpfs on $WORK"
        capture_log
        return 0
    fi
    [ "$(id -u)" -eq 0 ] || skip "needs root for network, mount and pid namespaces"
    unshare --net --mount --pid --fork --mount-proc true 2>/dev/null ||
        skip "cannot make network, mount and pid namespaces here"
    local status=0 namespace
    WORK=$(mktemp -d)
    export WORK
    if [ "${NAMESPACE_NETWORK:-}" = user-mode ]; then
        unshare --net --mount --pid --fork --mount-proc --kill-child bash "$0" --inside "$@" \
            <&0 &
        namespace=$!
        start_user_mode_network "$namespace" "$WORK.network" || status=1
        wait "$namespace" || status=$?
        [ -z "$USER_MODE_NETWORK" ] || kill "$USER_MODE_NETWORK" 2>/dev/null || true
        rm -f "$WORK.network.log"
    else
        unshare --net --mount --pid --fork --mount-proc --kill-child bash "$0" --inside "$@" ||
            status=$?
    fi
    rmdir "$WORK"
    exit "$status"
}

# Gives the network namespace of the process PID a way out through this machine's stack: sets
# USER_MODE_NETWORK to the pid of slirp4netns, a network in user space whose traffic leaves as
# that program's own sockets would, so that no interface, route, firewall rule or setting of the
# machine changes. The namespace gets tap0, 10.0.2.100/24, its default route through 10.0.2.2,
# and no name server (--disable-dns); the machine's own loopback is out of its reach
# (--disable-host-loopback). slirp4netns logs to NAME.log, and ends when this shell does, however
# it ends: it holds a pipe through NAME.fifo whose other end only this shell has (--exit-fd).
start_user_mode_network() {
    local pid=$1 name=$2 own
    USER_MODE_NETWORK=
    command -v slirp4netns >/dev/null || fail "slirp4netns is not installed (package slirp4netns)"
    own=$(readlink /proc/self/ns/net)
    # Not before the namespace is there: the machine's own would get the interface and route.
    for _ in $(seq 100); do
        [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null || echo "$own")" != "$own" ] && break
        sleep 0.05
    done
    if [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null || echo "$own")" = "$own" ]; then
        echo "the network namespace of $pid was not made" >&2
        return 1
    fi
    rm -f "$name.fifo"
    mkfifo -m 600 "$name.fifo"
    slirp4netns --configure --mtu=65520 --disable-host-loopback --disable-dns --exit-fd=3 \
        "$pid" tap0 >"$name.log" 2>&1 </dev/null 3<"$name.fifo" &
    USER_MODE_NETWORK=$!
    # shellcheck disable=SC2034 # held open, never written: slirp4netns ends once it closes
    exec {USER_MODE_NETWORK_END}>"$name.fifo"
    rm "$name.fifo"
}

# Replaces /dev of this mount namespace with a small tmpfs holding the real null, zero, full,
# random and urandom devices (bind mounts, so that any user may open them as before) and, at
# /dev/log, a datagram socket that a reader started here keeps in $WORK/syslog, one datagram a
# line. A throwaway root made afterwards (make_throwaway_root) gets the same /dev.
capture_log() {
    local staging=$WORK/dev name
    mkdir "$staging"
    mount -t tmpfs -o mode=0755,size=1m quillgate-dev "$staging" || fail "cannot mount a tmpfs /dev"
    for name in null zero full random urandom; do
        touch "$staging/$name"
        mount --bind "/dev/$name" "$staging/$name"
    done
    ln -s /proc/self/fd "$staging/fd"
    ln -s /proc/self/fd/0 "$staging/stdin"
    ln -s /proc/self/fd/1 "$staging/stdout"
    ln -s /proc/self/fd/2 "$staging/stderr"
    python3 -c '
import os, socket, sys
log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
log.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
with open(sys.argv[2], "ab", buffering=0) as out:
    open(sys.argv[3], "w").close()
    while True:
        datagram = log.recv(8192).rstrip(b"\0\n").replace(b"\n", b"\\n")
        out.write(datagram + b"\n")
' "$staging/log" "$WORK/syslog" "$WORK/syslog-ready" </dev/null >/dev/null 2>&1 &
    LOG_READER=$!
    for _ in $(seq 50); do [ -e "$WORK/syslog-ready" ] && break; sleep 0.1; done
    [ -e "$WORK/syslog-ready" ] || fail "the log reader did not start"
    # Recursive, so that the device bind mounts come along.
    mount --rbind "$staging" /dev || fail "cannot mount the test's /dev"
    umount -l "$staging"
    [ -S /dev/log ] && [ -c /dev/null ] || fail "/dev is not the test's"
}

# Prints what was logged, a message a line as "<PRIORITY>MESSAGE": the time stamp and the tag
# that the C library puts before the message are left out. glibc tags it with the program's
# name ("<11>Dec 16 19:10:00 quillgate: quillgate: bind ..."), musl with nothing ("<11>Dec 16
# 19:10:00 : quillgate: bind ..."). OpenRC's supervise-daemon, which logs each process it starts
# and how each ended, is left out: supervisor_logged prints its lines.
logged() {
    local stamp='[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}' tag='[^ :[]+(\[[0-9]+\])?'
    { grep -Ev "^<[0-9]+>$stamp supervise-daemon\[[0-9]+\]: " "$WORK/syslog" || true; } |
        sed -E "s/^(<[0-9]+>)$stamp ($tag)?: /\\1/"
}

# Prints what supervise-daemon logged, as logged prints lines.
supervisor_logged() {
    local stamp='[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}'
    sed -En "s/^(<[0-9]+>)$stamp supervise-daemon\[[0-9]+\]: /\\1/p" "$WORK/syslog"
}

# Asserts that exactly the LINEs ("<PRIORITY>MESSAGE", as logged prints them) were logged since
# the last check, waiting at most 5 s for them to arrive; then forgets them.
expect_logged() {
    local expected
    expected=$(printf '%s\n' "$@")
    for _ in $(seq 50); do
        [ "$(logged)" = "$expected" ] && break
        sleep 0.1
    done
    [ "$(logged)" = "$expected" ] || fail "expected in the log:
$expected
logged:
$(cat "$WORK/syslog")"
    : >"$WORK/syslog"
    echo "ok: logged $*"
}

# Prints glibc or musl: the C library that the quillgate binary BINARY was linked with, known by
# marks in its image. glibc names its symbol versions and its tunables GLIBC_*; musl's loader is
# /lib/ld-musl-CPU.so.1, and its text for an unknown error "No error information".
c_library() {
    if grep -qaF GLIBC_ "$1"; then
        echo glibc
    elif grep -qaE '/ld-musl-|No error information' "$1"; then
        echo musl
    else
        echo "cannot tell the C library of $1" >&2
        return 1
    fi
}

# Prints the reason that the daemon BINARY logs when port 80 is taken (strerror(EADDRINUSE)),
# in the words of its C library.
address_in_use() {
    case $(c_library "$1") in
    glibc) echo "Address already in use" ;;
    musl) echo "Address in use" ;;
    esac
}

# Asserts that nothing was logged since the last check, but what supervise-daemon logs.
expect_nothing_logged() {
    [ -z "$(logged)" ] || fail "logged unexpectedly: $(cat "$WORK/syslog")"
}

# Waits (at most 5 s) until something listens on TCP port 80 of this namespace.
wait_listening() {
    for _ in $(seq 50); do
        ss -Hltn 'sport = :80' | grep -q . && return 0
        sleep 0.1
    done
    return 1
}

# Waits (at most 5 s) until nothing listens on TCP port 80.
wait_not_listening() {
    for _ in $(seq 50); do
        ss -Hltn 'sport = :80' | grep -q . || return 0
        sleep 0.1
    done
    return 1
}

# Prints "CODE LOCATION" for a GET of the URL, as curl sees it; curl's own errors go to stderr.
redirect_of() {
    curl -sS --max-time 5 -o /dev/null -w '%{http_code} %{redirect_url}' "$1"
}

# Asserts that a GET of URL is answered "301 EXPECTED_LOCATION".
expect_redirect() {
    local got
    got=$(redirect_of "$1") || true
    [ "$got" = "301 $2" ] || fail "GET $1: expected '301 $2', got '$got'"
    echo "ok: GET $1 -> $got"
}

# Asserts that a GET of PATH with the Host HOST, sent whole to port 80 of this namespace, is
# answered with exactly the redirect to LOCATION, byte for byte, and the connection then closed
# (tests/harness/client.py).
expect_exact_redirect() {
    PYTHONPATH="$(dirname "${BASH_SOURCE[0]}")/.." PYTHONDONTWRITEBYTECODE=1 python3 -c '
import sys
from harness import client
from harness.checks import Failure
host, path, location = sys.argv[1:]
try:
    reply = client.request(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    client.check_redirect(reply, location.encode(), f"GET {path}, Host {host}")
except (Failure, OSError) as failure:
    sys.exit(str(failure))
' "$@" || fail "the daemon does not answer exactly"
    echo "ok: GET $2 with Host $1 -> exactly the redirect to $3"
}

# Asserts that the daemon of the binary at PATH, whose processes are capped at CAP, holds to the
# cap exactly under a flood of silent connections: its workers reach CAP - 1 and no more, a
# client that comes then is closed unanswered, and once the flood has gone the next client gets
# its redirect (tests/harness/flood.py).
expect_cap() {
    PYTHONPATH="$(dirname "${BASH_SOURCE[0]}")/.." PYTHONDONTWRITEBYTECODE=1 \
        python3 -m harness.flood --binary "$1" --cap "$2" || fail "the cap of $2 does not hold"
}

# Asserts that nothing caps the daemon of the binary at PATH at CAP processes: CAP + 16 silent
# connections hold more than CAP - 1 workers.
expect_uncapped() {
    PYTHONPATH="$(dirname "${BASH_SOURCE[0]}")/.." PYTHONDONTWRITEBYTECODE=1 \
        python3 -m harness.flood --binary "$1" --cap "$2" --uncapped ||
        fail "the daemon is capped at $2"
}

# A user id for the daemon that no other process has, here or in a test that runs beside this
# one: the cap counts every process of the daemon's user. From this test's pid on the host.
CAP_UID=$((3000000 + ${CAP_PID:-$$}))
export CAP_PID=${CAP_PID:-$$}

# Adds the user NAME with the id UID, and its group, to this mount namespace's /etc alone: the
# files are copied into WORK and bound over the machine's.
add_namespace_user() {
    local name=$1 uid=$2 file
    for file in passwd group; do
        cp "/etc/$file" "$WORK/$file"
        mount --bind "$WORK/$file" "/etc/$file"
    done
    echo "$name:x:$uid:$uid::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
    echo "$name:x:$uid:" >>/etc/group
}

# Copies the source tree SOURCE into the folder DEST (made if missing): the files that git has or
# would add, without the build folders or git's history.
copy_sources() {
    local source=$1 dest=$2
    mkdir -p "$dest"
    git -C "$source" ls-files -z --cached --others --exclude-standard |
        (cd "$source" && tar --null --ignore-failed-read -T - -cf -) | tar -C "$dest" -xf -
}

# Makes NAME a user of the throwaway root ROOT alone, with the id UID and its group GID (UID
# unless given), in place of any user or group of that name there.
set_root_user() {
    local root=$1 name=$2 uid=$3 gid=${4:-$3}
    sed -i "/^$name:/d" "$root/etc/passwd" "$root/etc/group"
    echo "$name:x:$uid:$gid::/nonexistent:/usr/sbin/nologin" >>"$root/etc/passwd"
    echo "$name:x:$gid:" >>"$root/etc/group"
}

# How the service scripts find the daemon, start and stop it: the tests use the same functions.
# shellcheck source=../../dist/daemon_processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../dist/daemon_processes.sh"

# Prints the pids of processes whose executable is PATH ("(deleted)" included), as this
# namespace's /proc shows them.
pids_of_binary() {
    # shellcheck disable=SC2034 # binary_processes reads and sets them
    local DAEMON=$1 NAME=${1##*/} dir comm exe
    binary_processes
}

# Asserts that each PID runs as the user and group UID:GID (real, effective, saved and file
# system ids), with no supplementary group, and with no capability but CAP_NET_BIND_SERVICE
# (bit 10) in any of its sets, the bounding set included, and inside the jail (Seccomp 2).
expect_unprivileged() {
    local uid=${1%:*} gid=${1#*:} pid field ids caps
    shift
    for pid in "$@"; do
        ids=$(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$pid/status")
        [ "$ids" = "$uid $uid $uid $uid" ] || fail "$pid runs as uids $ids, not $uid"
        ids=$(awk '/^Gid:/ { print $2, $3, $4, $5 }' "/proc/$pid/status")
        [ "$ids" = "$gid $gid $gid $gid" ] || fail "$pid runs with gids $ids, not $gid"
        ids=$(awk '/^Groups:/ { $1 = ""; print }' "/proc/$pid/status")
        [ -z "${ids// /}" ] || fail "$pid keeps the supplementary groups$ids"
        for field in CapInh CapPrm CapEff CapBnd CapAmb; do
            caps=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$pid/status")
            (((16#$caps & ~16#400) == 0)) || fail "$pid holds $field $caps, more than net_bind_service"
        done
        # Once it listens, the daemon and its workers are jailed, whoever they run as.
        if grep -q '^Seccomp:' /proc/self/status; then
            ids=$(awk '/^Seccomp:/ { print $2 }' "/proc/$pid/status")
            [ "$ids" = 2 ] || fail "$pid is not jailed: Seccomp $ids"
        fi
        echo "ok: $pid runs as $uid:$gid holding at most CAP_NET_BIND_SERVICE, jailed"
    done
}

# Makes ROOT a throwaway copy of this machine's root, or of the root LOWER when given (the Debian
# 13 root of debian13.sh): an overlay whose writes go to WORK/layers/upper, with /proc (of this pid
# namespace) and /dev inside. Needs the mount namespace that enter_namespaces made.
make_throwaway_root() {
    local root=$1 lower=${2:-/} layers=$WORK/layers
    mkdir -p "$layers/upper" "$layers/work" "$root"
    mount -t overlay overlay -o "lowerdir=$lower,upperdir=$layers/upper,workdir=$layers/work" "$root" ||
        skip "overlayfs is not available for a throwaway root"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    mount -t tmpfs tmpfs "$root/run"
}

# Copies the tree of a DESTDIR install into ROOT, through the symbolic links of a merged /usr
# (/lib -> usr/lib).
copy_tree_into() {
    tar -C "$1" -cf - . | tar -C "$2" -xf - --keep-directory-symlink
}

# OpenRC, from Debian's packages: tests and bench/flood unpack it into a throwaway root, and
# never install it on this machine.
openrc_packages=(openrc libeinfo1 librc1)

# Downloads OpenRC's packages into the folder DEBS, unless they are there; fails, with apt's
# last words in DEBS.log, when they cannot be had.
fetch_openrc() {
    local debs=$1
    [ ! -d "$debs" ] || return 0
    rm -rf "$debs.partial"
    mkdir -p "$debs.partial"
    if ! (cd "$debs.partial" &&
        apt-get -q -o APT::Sandbox::User=root download "${openrc_packages[@]}") >"$debs.log" 2>&1
    then
        echo "cannot download OpenRC from Debian: $(tail -3 "$debs.log" | tr '\n' ' ')" \
            >>"$debs.log"
        return 1
    fi
    mv "$debs.partial" "$debs"
}

# Unpacks the packages in DEBS into ROOT, a throwaway copy of this machine's root
# (make_throwaway_root): should OpenRC be installed here, its files go first, so that only the
# unpacked packages serve. Adds a stand-in service that provides net, and sets OpenRC's state
# as its boot would have made it.
unpack_openrc() {
    local debs=$1 root=$2 package deb
    for package in "${openrc_packages[@]}"; do
        if dpkg-query -W "$package" >/dev/null 2>&1; then
            dpkg-query -L "$package" | while read -r path; do
                if [ ! -d "$root$path" ] && [ -e "$root$path" ]; then rm -f "$root$path"; fi
            done
        fi
    done
    for deb in "$debs"/*.deb; do
        dpkg-deb --fsys-tarfile "$deb" | tar -C "$root" -x --keep-directory-symlink
    done
    printf '%s\n' '#!/sbin/openrc-run' 'depend() {' '    provide net' '}' 'start() {' \
        '    return 0' '}' >"$root/etc/init.d/standin-net"
    chmod 755 "$root/etc/init.d/standin-net"
    reset_openrc_state "$root"
}

# OpenRC's state in ROOT, as its boot would have made it, on the root's /run (a tmpfs of this
# namespace): nothing started.
reset_openrc_state() {
    local root=$1 dir
    rm -rf "$root/run/openrc"
    for dir in daemons exclusive failed hotplugged inactive options scheduled started starting \
        stopping tmp wasinactive; do
        mkdir -p "$root/run/openrc/$dir"
    done
    echo default >"$root/run/openrc/softlevel"
}

# Each target (its Debian architecture) -> what readelf -h says of its programs: class, byte
# order, machine, and how its flags end (empty: any). MIPS: MIPS32 release 1 (no r2), and no
# "pic, cpic" before the ABI: code for a fixed address. RISC-V: compressed instructions and the
# double-float ABI.
declare -A target_elf=(
    [amd64]="ELF64|little endian|Advanced Micro Devices X86-64|"
    [arm64]="ELF64|little endian|AArch64|"
    [armhf]="ELF32|little endian|ARM|soft-float ABI"
    [armel]="ELF32|little endian|ARM|soft-float ABI"
    [i386]="ELF32|little endian|Intel 80386|"
    [mipsel]="ELF32|little endian|MIPS R3000|noreorder, o32, mips32"
    [mips]="ELF32|big endian|MIPS R3000|noreorder, o32, mips32"
    [riscv64]="ELF64|little endian|RISC-V|RVC, double-float ABI"
)
