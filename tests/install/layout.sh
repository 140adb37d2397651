#!/bin/bash
# cmake --install with DESTDIR puts each file where GNUInstallDirs and systemd look for it, for
# the prefix the tree was configured with, with the right modes, and nothing else; the unit and
# the init script name the installed binary, and the init script the installed start helper;
# the installed binary answers with a redirect.
# Both the test build (prefix as configured, by default /usr/local) and the /usr tree are tried.
# A unit folder under /bin, /sbin or /lib, which a merged /usr makes links, is refused when the
# tree is configured.
# Usage: layout.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
enter_namespaces "$@"
shift
build_dir=$1
source_dir=$2
usr_tree=$3

# Prints the expected "MODE PATH" lines of an install with the prefix PREFIX.
expected_layout() {
    local prefix=$1 unit_dir sysconf_dir
    # The unit under the prefix, where systemd looks for vendor units (/usr/lib/systemd/system,
    # never through the link /lib of a merged /usr), whatever systemd's pkg-config file says.
    unit_dir=$prefix/lib/systemd/system
    if [ "$prefix" = /usr ]; then
        # /etc, as GNUInstallDirs has it for /usr.
        sysconf_dir=/etc
    else
        sysconf_dir=$prefix/etc
    fi
    printf '%s\n' "755 ${prefix#/}/sbin/quillgate" \
        "755 ${prefix#/}/libexec/quillgate/run-unprivileged" \
        "644 ${prefix#/}/share/man/man8/quillgate.8.gz" \
        "644 ${prefix#/}/share/man/man8/run-unprivileged.8.gz" \
        "644 ${prefix#/}/share/doc/quillgate/README" \
        "644 ${prefix#/}/share/doc/quillgate/changelog.gz" \
        "644 ${prefix#/}/share/doc/quillgate/copyright" \
        "644 ${unit_dir#/}/quillgate.service" \
        "755 ${sysconf_dir#/}/init.d/quillgate" "644 ${sysconf_dir#/}/default/quillgate" | sort
    echo "$sysconf_dir" >"$WORK/sysconf_dir"
}

check_install() {
    local tree=$1 stage=$2 prefix sysconf_dir unit init daemon
    prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$tree/CMakeCache.txt")
    [ -n "$prefix" ] || fail "no CMAKE_INSTALL_PREFIX in $tree"
    echo "== $tree (prefix $prefix)"
    expected_layout "$prefix" >"$WORK/expected"
    sysconf_dir=$(cat "$WORK/sysconf_dir")
    find "$stage" ! -type d -printf '%m %P\n' | sort >"$WORK/actual"
    diff -u "$WORK/expected" "$WORK/actual" || fail "installed files differ from the expected layout"
    echo "ok: layout"

    daemon=$prefix/sbin/quillgate
    unit=$(sed -n 's/^644 //p' "$WORK/expected" | grep 'quillgate\.service$')
    init=$sysconf_dir/init.d/quillgate
    grep -qxF "ExecStart=$daemon \$HTTPS_PORT" "$stage/$unit" || fail "unit does not start $daemon"
    grep -qxF "EnvironmentFile=-$sysconf_dir/default/quillgate" "$stage/$unit" ||
        fail "unit does not read $sysconf_dir/default/quillgate"
    grep -qxF "DAEMON=$daemon" "$stage$init" || fail "init script does not run $daemon"
    grep -qxF "RUN_UNPRIVILEGED=$prefix/libexec/quillgate/run-unprivileged" "$stage$init" ||
        fail "init script does not name the installed start helper"
    grep -qxF "DEFAULTS=$sysconf_dir/default/quillgate" "$stage$init" ||
        fail "init script does not read $sysconf_dir/default/quillgate"
    ! grep -n '@[A-Z_]*@' "$stage/$unit" "$stage$init" || fail "placeholders left unreplaced"
    echo "ok: unit and init script name $daemon, the init script its start helper"

    "$stage$daemon" 8443 || fail "the installed binary did not start"
    wait_listening || fail "the installed binary does not listen on port 80"
    expect_redirect "http://127.0.0.1/probe?x=1" "https://127.0.0.1:8443/probe?x=1"
    # shellcheck disable=SC2046
    kill $(pids_of_binary "$stage$daemon")
    wait_not_listening || fail "the daemon did not end"
}

DESTDIR=$WORK/stage-build cmake --install "$build_dir" >/dev/null
check_install "$build_dir" "$WORK/stage-build"
DESTDIR=$WORK/stage-usr cmake --install "$usr_tree" >/dev/null
check_install "$usr_tree" "$WORK/stage-usr"

echo "== a unit folder through a link of a merged /usr"
for folder in /lib/systemd/system //lib64/systemd /sbin; do
    refusal=$(cmake -S "$source_dir" -B "$WORK/refused" -DBUILD_TESTING=OFF \
        -DQUILLGATE_SYSTEMD_UNITDIR="$folder" 2>&1) && fail "the folder $folder was taken"
    [[ $refusal == *"QUILLGATE_SYSTEMD_UNITDIR=$folder lies under a link"* ]] ||
        fail "configuring with the folder $folder fails for another reason: $refusal"
    rm -rf "$WORK/refused"
done
echo "ok: refused"
