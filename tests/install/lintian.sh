#!/bin/bash
# lintian, Debian's package checker, finds no error and no warning in the Debian package of any
# target, as scripts/release wrote them (release.sh): this machine's lintian (Debian 12), and
# Debian 13's, run in a throwaway copy of the Debian 13 root (debian13.sh), which knows more: a
# file shipped through the links of a merged /usr (aliased-location) is an error there. What
# each says is printed. The package overrides three tags, each with its reason:
# statically-linked-binary, for the daemon and its start helper, and in the shell functions that
# prerm shares with the service scripts, awk's functions and the reading of /etc/passwd.
# Usage: lintian.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/debian13.sh"

# Runs lintian (the command LINTIAN...) on every package of the release, and fails on an error or
# a warning.
lint() {
    local status=0
    "$@" --fail-on error,warning "${debs[@]}" 2>&1 |
        grep -v '^running with root privileges' || status=${PIPESTATUS[0]}
    [ "$status" -eq 0 ] || fail "$* finds errors or warnings in ${debs[*]##*/}"
    echo "ok: no error and no warning in ${#debs[@]} packages"
}

if [ "${1:-}" != --inside ]; then
    command -v lintian >/dev/null || fail "lintian is not installed (package lintian)"
    debs=("$1"/tests/install/release-files/quillgate_*.deb)
    [ -f "${debs[0]}" ] || fail "no packages in $1/tests/install/release-files"
    echo "== this machine's lintian $(lintian --version | awk '{ print $2 }')"
    lint lintian
    debian13_root "$2"
fi
enter_namespaces "$@"
shift

root=$WORK/root
make_throwaway_root "$root" "$DEBIAN13_ROOT"
mkdir "$root/tmp/release"
cp "$1"/tests/install/release-files/quillgate_*.deb "$root/tmp/release/"
debs=("$root"/tmp/release/quillgate_*.deb)
debs=("${debs[@]#"$root"}")
echo "== Debian 13's lintian $(chroot "$root" lintian --version | awk '{ print $2 }')"
lint chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin lintian
