#!/bin/bash
# lintian, Debian's package checker, finds no error and no warning in the Debian package of any
# target, as scripts/release wrote them (release.sh). What it says is printed. The package
# overrides three tags, each with its reason: statically-linked-binary, for the daemon and its
# start helper, and in the shell functions that prerm shares with the service scripts, awk's
# functions and the reading of /etc/passwd.
# Usage: lintian.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
command -v lintian >/dev/null || fail "lintian is not installed (package lintian)"
debs=("$1"/tests/install/release-files/quillgate_*.deb)
[ -f "${debs[0]}" ] || fail "no packages in $1/tests/install/release-files"
status=0
lintian --fail-on error,warning "${debs[@]}" 2>&1 |
    grep -v '^running with root privileges' || status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || fail "lintian finds errors or warnings in ${debs[*]##*/}"
echo "ok: no error and no warning in ${#debs[@]} packages"
