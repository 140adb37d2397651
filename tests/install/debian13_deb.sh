#!/bin/bash
# The Debian package's whole life on Debian 13 (trixie), in a throwaway copy of the Debian 13 root
# (debian13.sh) with no network, as a user there lives it (deb.sh tries it on this machine's
# Debian 12):
# - apt install ./quillgate_VERSION_amd64.deb installs it with nothing fetched, its dependencies
#   being in the root: its files at their places, none through the links /bin, /sbin and /lib
#   of the merged /usr, the unit in /usr/lib/systemd/system, where Debian 13's systemd-analyze
#   verify finds nothing to say; the system user _quillgate; nothing started;
# - the init script starts the daemon, which gives the exact answer over the root's loopback and
#   runs as _quillgate holding at most CAP_NET_BIND_SERVICE, jailed (Seccomp 2), as does a
#   worker; status exits 0 naming it; stop ends every process, and status then exits 3;
# - an upgrade over itself (the same package as a higher version) while that daemon runs, which
#   goes on: in a root with no init, invoke-rc.d blocks the restart ("Defaulting to block");
# - dpkg -r ends that daemon and leaves only the conffiles; dpkg -P leaves nothing of the
#   package: compared with the root before, only the user stays (Debian Policy 9.2.2), with the
#   records of dpkg, apt, debconf and man-db;
# - an upgrade from the layout of 0.1.0, whose unit was in /lib/systemd/system (the package
#   repacked so), while the daemon that its init script started runs: the unit stays, known to
#   dpkg by its own path alone, and a purge then ends that daemon and leaves nothing either;
# - dpkg warns of nothing, at any step but one: the upgrade from 0.1.0's layout, where dpkg
#   cannot remove 0.1.0's folders /lib/systemd/system and /lib/systemd, which the link /lib
#   makes /usr's folders, full of other files (see below).
# Usage: debian13_deb.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/debian13.sh"
[ "${1:-}" = --inside ] || debian13_root "$2"
enter_namespaces "$@"
shift
usr_tree=$3

cpack -G DEB --config "$usr_tree/CPackConfig.cmake" -B "$WORK/deb" >/dev/null || fail "cpack failed"
deb=$(echo "$WORK"/deb/quillgate_*_amd64.deb)
[ -f "$deb" ] || fail "no amd64 package made: $(ls "$WORK/deb")"
version=$(dpkg-deb -f "$deb" Version)

root=$WORK/root
make_throwaway_root "$root" "$DEBIAN13_ROOT"
mkdir "$root/tmp/debs"
cp "$deb" "$root/tmp/debs/"

# Writes the package again as version VERSION into the root's /tmp/debs, and with "0.1.0-layout"
# with its unit where 0.1.0 had it, in /lib/systemd/system; prints the file's name there.
repack() {
    local version=$1 layout=${2:-} tree=$WORK/repack
    rm -rf "$tree"
    dpkg-deb --raw-extract "$deb" "$tree"
    sed -i "s/^Version: .*/Version: $version/" "$tree/DEBIAN/control"
    if [ "$layout" = 0.1.0-layout ]; then
        mkdir "$tree/lib"
        mv "$tree/usr/lib/systemd" "$tree/lib/"
        rmdir "$tree/usr/lib"
    fi
    dpkg-deb --root-owner-group -Zgzip --build "$tree" "$root/tmp/debs/quillgate_${version}_amd64.deb" \
        >/dev/null
    echo "quillgate_${version}_amd64.deb"
}
higher=$(repack "$version+1")
old=$(repack 0.1.0 0.1.0-layout)

# Runs COMMAND... in the root, as its root user, from /tmp/debs; fails unless it succeeds, and
# when dpkg warns of anything but the lines that EXPECTED_WARNINGS (an extended regex) matches.
EXPECTED_WARNINGS='^$'
in_root() {
    local status=0
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
        sh -c 'cd /tmp/debs && "$@"' sh "$@" >"$WORK/step.out" 2>&1 || status=$?
    [ "$status" -eq 0 ] || fail "$* in the root: status $status: $(cat "$WORK/step.out")"
    if grep 'dpkg: warning' "$WORK/step.out" | grep -vE "$EXPECTED_WARNINGS"; then
        fail "$* in the root: dpkg warns (above): $(cat "$WORK/step.out")"
    fi
}
package_status() {
    chroot "$root" dpkg-query -W -f='${Status} ${Version}' quillgate 2>/dev/null || true
}
binary=$root/usr/sbin/quillgate
init() {
    rc=0
    output=$(chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /etc/init.d/quillgate "$1" 2>&1) ||
        rc=$?
    echo "init script $1 -> $rc: $output"
}
# Asserts that nothing of the package is left: what differs from the Debian 13 root below the
# overlay is the user _quillgate, which stays, and the records of the tools that installed and
# removed the package.
expect_nothing_left() {
    local changes file unexpected
    changes=$(overlay_changes "$DEBIAN13_ROOT" "$WORK/layers/upper")
    for file in passwd group shadow gshadow; do
        [ -z "$(diff "$DEBIAN13_ROOT/etc/$file" "$root/etc/$file" | grep '^[<>]' |
            grep -v '^> _quillgate:')" ] || fail "/etc/$file changed but for the user _quillgate"
    done
    # The user's files and their backups and lock; dpkg's, apt's and debconf's records, and
    # man-db's index, which the man page's coming and going updated; the logs.
    unexpected=$(grep -vE -e '^(added|changed) /etc/(passwd|group|shadow|gshadow)-?$' \
        -e '^(added|changed) /etc/\.pwd\.lock$' \
        -e '^(added|changed|removed) /var/lib/dpkg/' \
        -e '^(added|changed) /var/lib/apt/(extended_states|lists/auxfiles)$' \
        -e '^(added|changed) /var/cache/(apt|debconf|man)(/|$)' \
        -e '^(added|changed) /var/log(/|$)' <<<"$changes") || true
    # Of what names the package, only the page that man formatted for systemd-analyze, which
    # checks the unit's Documentation=, is left: man-db's cache, which its daily run clears of
    # pages whose source has gone.
    unexpected+=$(grep -i quillgate <<<"$changes" |
        grep -vx 'added /var/cache/man/cat8/quillgate\.8\.gz') || true
    [ -z "$unexpected" ] || fail "left in the root:
$unexpected"
    echo "ok: nothing of the package is left ($(wc -l <<<"$changes") records of the tools changed)"
}

echo "== apt install ./${deb##*/}, with nothing to fetch"
in_root apt install -y "./${deb##*/}"
[ "$(package_status)" = "install ok installed $version" ] || fail "status: $(package_status)"
# dpkg's own list of the package's paths: none through a link of the merged /usr.
aliased=$(chroot "$root" dpkg -L quillgate | grep -E '^/(bin|sbin|lib[a-z0-9]*)(/|$)') &&
    fail "dpkg knows files of the package by a link's name: $aliased"
for path in /usr/sbin/quillgate /usr/lib/systemd/system/quillgate.service /etc/init.d/quillgate \
    /etc/default/quillgate /usr/share/man/man8/quillgate.8.gz /usr/share/doc/quillgate/copyright; do
    [ -f "$root$path" ] || fail "apt install did not install $path"
done
user=$(chroot "$root" getent passwd _quillgate) || fail "no user _quillgate"
IFS=: read -r _ _ uid gid _ home shell <<<"$user"
[ "$uid" -ge 100 ] && [ "$uid" -le 999 ] && [ "$home" = /nonexistent ] &&
    [ "$shell" = /usr/sbin/nologin ] || fail "_quillgate is no system user without login: $user"
[ -z "$(pids_of_binary "$binary")" ] && wait_not_listening || fail "installing started the daemon"
echo "ok: installed, $user made, nothing started"

report=$(chroot "$root" systemd-analyze verify /usr/lib/systemd/system/quillgate.service 2>&1) ||
    fail "systemd-analyze verify: $report"
[ -z "$report" ] || fail "systemd-analyze verify has something to say: $report"
echo "ok: systemd-analyze verify ($(chroot "$root" systemd-analyze --version | head -1)) says nothing"

echo "== the init script"
init status
[ "$rc" -eq 3 ] || fail "status without a daemon exits $rc"
init start
[ "$rc" -eq 0 ] || fail "start exits $rc"
wait_listening || fail "the daemon does not listen: $(cat "$WORK/syslog")"
daemon=$(pids_of_binary "$binary")
expect_exact_redirect 192.0.2.7:80 "/login?next=1" "https://192.0.2.7/login?next=1"
exec 5<>/dev/tcp/127.0.0.1/80 # a silent client: its worker waits for it
for _ in $(seq 50); do [ "$(pids_of_binary "$binary" | wc -l)" -eq 2 ] && break; sleep 0.1; done
worker=$(pids_of_binary "$binary" | grep -vx "$daemon") || fail "no worker for the silent client"
expect_unprivileged "$uid:$gid" "$daemon" "$worker"
exec 5>&-
init status
[ "$rc" -eq 0 ] && [[ $output == *"$daemon"* ]] || fail "status while it runs"
init stop
[ "$rc" -eq 0 ] && [ -z "$(pids_of_binary "$binary")" ] && wait_not_listening ||
    fail "stop left $(pids_of_binary "$binary")"
init status
[ "$rc" -eq 3 ] || fail "status after stop exits $rc"

echo "== an upgrade over itself, to $version+1, while the daemon runs"
init start
daemon=$(pids_of_binary "$binary")
in_root apt install -y "./$higher"
[ "$(package_status)" = "install ok installed $version+1" ] || fail "status: $(package_status)"
# Nothing restarts it in a root with no init, where invoke-rc.d blocks every action.
[ "$(pids_of_binary "$binary")" = "$daemon" ] || fail "the daemon $daemon did not go on"
expect_exact_redirect example.org /after "https://example.org/after"
echo "ok: upgraded; the daemon goes on"

echo "== dpkg -r, then dpkg -P"
in_root dpkg -r quillgate
[ -z "$(pids_of_binary "$binary")" ] && wait_not_listening ||
    fail "dpkg -r left the daemon: $(pids_of_binary "$binary")"
[ "$(package_status)" = "deinstall ok config-files $version+1" ] || fail "status: $(package_status)"
[ -f "$root/etc/default/quillgate" ] && [ ! -e "$binary" ] ||
    fail "dpkg -r did not leave the conffiles alone"
echo "ok: dpkg -r stopped the daemon and left the conffiles"
in_root dpkg -P quillgate
[ -z "$(package_status)" ] || fail "status after purge: $(package_status)"
expect_nothing_left

echo "== an upgrade from 0.1.0's layout, its unit in /lib/systemd/system"
in_root apt install -y "./$old"
[ "$(package_status)" = "install ok installed 0.1.0" ] || fail "status: $(package_status)"
init start
[ "$rc" -eq 0 ] && wait_listening || fail "0.1.0's init script did not start the daemon"
# dpkg keeps the unit, which 0.1.0 shipped as /lib/systemd/system/quillgate.service: it finds the
# new package's file to be that file. But it tries to remove 0.1.0's folders, which no other
# package names so, and which are /usr/lib/systemd/system and /usr/lib/systemd, full of others'
# files, through the link /lib: it warns that they are not empty, and leaves them. That is all
# of 0.1.0's layout that an upgrade can meet; a fresh install, and every step after, warn of
# nothing.
EXPECTED_WARNINGS="^dpkg: warning: unable to delete old directory '/lib/systemd(/system)?': Directory not empty$"
in_root apt install -y "./${deb##*/}"
grep 'dpkg: warning' "$WORK/step.out" || true
EXPECTED_WARNINGS='^$'
[ "$(package_status)" = "install ok installed $version" ] || fail "status: $(package_status)"
[ -f "$root/usr/lib/systemd/system/quillgate.service" ] ||
    fail "the upgrade lost the unit: $(cat "$WORK/step.out")"
cmp -s "$root/usr/lib/systemd/system/quillgate.service" \
    <(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/lib/systemd/system/quillgate.service) ||
    fail "the unit is not the new package's"
aliased=$(chroot "$root" dpkg -L quillgate | grep -E '^/(bin|sbin|lib[a-z0-9]*)(/|$)') &&
    fail "dpkg still knows 0.1.0's paths: $aliased"
echo "ok: the unit stays, known by its own path"
in_root dpkg -P quillgate
[ -z "$(pids_of_binary "$binary")" ] && wait_not_listening ||
    fail "dpkg -P left the daemon that 0.1.0's init script started: $(pids_of_binary "$binary")"
expect_nothing_left
