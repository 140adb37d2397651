#!/bin/bash
# lintian, Debian's package checker, finds no error and no warning in the Debian packages of a
# release, as scripts/release wrote them (release.sh), each package checked by the lintian of
# every Debian release that can install it (dist/deb/releases): this machine's lintian (Debian
# 12), and Debian 13's, run in a throwaway copy of the Debian 13 root (debian13.sh), which knows
# more: a file shipped through the links of a merged /usr (aliased-location) is an error there.
# What each says is printed. The package overrides three tags, each with its reason:
# statically-linked-binary, for the daemon and its start helper, and in the shell functions that
# prerm shares with the service scripts, awk's functions and the reading of /etc/passwd.
# Usage: lintian.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/debian13.sh"

# Sets debs to the packages in FOLDER of the targets that Debian's release SUITE can install;
# fails unless each is there.
packages_of() {
    local folder=$1 suite=$2 target suites
    debs=()
    while read -r target suites; do
        [[ " $suites " == *" $suite "* ]] || continue
        debs+=("$(echo "$folder"/quillgate_*_"$target".deb)")
        [ -f "${debs[-1]}" ] || fail "no $target package in $folder"
    done < <(grep -v '^#' "$source_dir/dist/deb/releases" | grep .)
    [ "${#debs[@]}" -gt 0 ] || fail "dist/deb/releases has no package for $suite"
}

# Runs lintian (the command LINTIAN...) on the packages of debs, and fails on an error or a
# warning.
lint() {
    local status=0
    "$@" --fail-on error,warning "${debs[@]}" 2>&1 |
        grep -v '^running with root privileges' || status=${PIPESTATUS[0]}
    [ "$status" -eq 0 ] || fail "$* finds errors or warnings in ${debs[*]##*/}"
    echo "ok: no error and no warning in ${#debs[@]} packages: ${debs[*]##*/}"
}

if [ "${1:-}" != --inside ]; then
    source_dir=$2
    command -v lintian >/dev/null || fail "lintian is not installed (package lintian)"
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    packages_of "$1/tests/install/release-files" "$suite"
    echo "== this machine's lintian $(lintian --version | awk '{ print $2 }'), for $suite"
    lint lintian
    debian13_root "$2"
fi
enter_namespaces "$@"
shift
source_dir=$2

root=$WORK/root
make_throwaway_root "$root" "$DEBIAN13_ROOT"
mkdir "$root/tmp/release"
packages_of "$1/tests/install/release-files" "$debian13_suite"
cp "${debs[@]}" "$root/tmp/release/"
names=("${debs[@]##*/}")
debs=("${names[@]/#//tmp/release/}")
echo "== Debian 13's lintian $(chroot "$root" lintian --version | awk '{ print $2 }'), for $debian13_suite"
lint chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin lintian
