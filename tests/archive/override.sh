#!/bin/bash
# What fetches from Debian's archive takes the address that QUILLGATE_DEBIAN_ARCHIVE sets and
# apt's proxy: each is pointed at an archive that does not exist, archive.invalid, through a
# proxy of the test's own on the loopback of a network namespace of the test's own, which logs
# what it is asked for and has nothing to give. So nothing leaves the namespace, and each fetch
# fails: the test checks that it asked the proxy for the archive's Release file of the right
# release, and that it says so. The proxy is added to apt's configuration in the namespace alone
# (a copy of this machine's apt.conf.d, bound over it), where scripts/debian-archive reads it:
# - cmake/debian_source.cmake, as musl and BusyBox are fetched (cmake -P, the cache variable
#   set), for this machine's release;
# - tests/guest/guest.py's apt configuration for riscv64, from Debian 13 (the environment
#   variable set);
# - tests/install/debian13.sh's mmdebstrap, for Debian 13 (the environment variable set), in a
#   folder of the test's own.
# Usage: override.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
archive=http://archive.invalid/debian
proxy_port=3142

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if [ "${2:-}" != --inside ]; then
    if [ "$(id -u)" -ne 0 ] || ! unshare --net --mount --pid --fork true 2>/dev/null; then
        echo "SKIP: needs root for network, mount and pid namespaces"
        exit 77
    fi
    # Nothing can be installed from within the namespace.
    "$source_dir/scripts/install-deps" mmdebstrap cmake python3 >&2 ||
        fail "cannot install mmdebstrap"
    WORK=$(mktemp -d)
    export WORK
    trap 'rm -rf "$WORK"' EXIT
    status=0
    unshare --net --mount --pid --fork --mount-proc --kill-child bash "$0" "$source_dir" --inside ||
        status=$?
    exit "$status"
fi

ip link set lo up
python3 -c '
import http.server, sys
class Proxy(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(sys.argv[1], "a") as log:
            log.write(self.requestline + "\n")
        self.send_error(404)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), Proxy)
open(sys.argv[1], "w").close()
server.serve_forever()
' "$WORK/asked" "$proxy_port" </dev/null >"$WORK/proxy.log" 2>&1 &
for _ in $(seq 50); do [ -e "$WORK/asked" ] && break; sleep 0.1; done
[ -e "$WORK/asked" ] || fail "the proxy did not start: $(cat "$WORK/proxy.log")"

parts=
eval "$(apt-config shell parts Dir::Etc::Parts/d)"
cp -a "$parts" "$WORK/apt.conf.d"
echo "Acquire::http::Proxy \"http://127.0.0.1:$proxy_port\";" >"$WORK/apt.conf.d/zz-test-proxy"
mount --bind "$WORK/apt.conf.d" "$parts"
got=$(QUILLGATE_DEBIAN_ARCHIVE=$archive sh "$source_dir/scripts/debian-archive" --proxy trixie)
[ "$got" = "http://127.0.0.1:$proxy_port" ] || fail "apt's proxy in the namespace is '$got'"

# Asserts that the proxy was asked for the Release file of SUITE at the archive since the last
# check, and that WHAT, which fetched it, said OUTPUT naming the archive; then forgets.
expect_asked() {
    local what=$1 suite=$2 output=$3
    grep -qxE "GET $archive/dists/$suite/(InRelease|Release) HTTP/1\.1" "$WORK/asked" ||
        fail "$what did not ask the proxy for $suite's Release file at $archive; it asked:
$(cat "$WORK/asked")"
    grep -qF "$archive" <<<"$output" || fail "$what does not name $archive: $output"
    echo "ok: $what asked the proxy for $archive/dists/$suite/InRelease," \
        "and says: $(grep -m1 -F "$archive" <<<"$output")"
    : >"$WORK/asked"
}

# The source packages, by the cache variable; the build stops there.
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
cat >"$WORK/fetch.cmake" <<CMAKE
include($source_dir/cmake/debian_source.cmake)
debian_source_package(musl $WORK description)
CMAKE
status=0
output=$(cmake -DQUILLGATE_DEBIAN_ARCHIVE=$archive -DQUILLGATE_DEBIAN_DOWNLOADS="$WORK/sources" \
    -P "$WORK/fetch.cmake" 2>&1) || status=$?
[ "$status" -ne 0 ] || fail "cmake fetched musl's source from nowhere: $output"
expect_asked "cmake/debian_source.cmake" "$suite" "$output"

# riscv64's guest, from Debian 13: the guest cannot run, and says why.
status=0
output=$(QUILLGATE_DEBIAN_ARCHIVE=$archive PYTHONPATH="$source_dir/tests/guest" \
    PYTHONDONTWRITEBYTECODE=1 python3 -c '
import sys, guest
try:
    guest.suite_apt(guest.CPUS["riscv64"], sys.argv[1])
except guest.Skip as skip:
    sys.exit(f"skip: {skip}")
' "$WORK/guest" 2>&1) || status=$?
[ "$status" -ne 0 ] || fail "guest.py took Debian 13's lists from nowhere: $output"
expect_asked "tests/guest/guest.py" trixie "$output"

# The Debian 13 root, in a tree of the test's own: its build folder holds nothing of the real one.
mkdir -p "$WORK/tree"
ln -s "$source_dir/scripts" "$WORK/tree/scripts"
status=0
output=$(QUILLGATE_DEBIAN_ARCHIVE=$archive bash -c '
    source "$1/tests/install/lib.sh" && source "$1/tests/install/debian13.sh" &&
        debian13_root "$2"' sh "$source_dir" "$WORK/tree" 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "debian13.sh exits $status, not 1: $output"
[ ! -e "$WORK/tree/build/debian13/root" ] || fail "debian13.sh made a root from nowhere"
expect_asked "tests/install/debian13.sh (mmdebstrap)" trixie \
    "$output $(cat "$WORK/tree/build/debian13/make.log")"
