#!/bin/bash
# The Debian package made by CPack:
# - its control fields (name, maintainer, section, and for a dynamically linked binary the libc6
#   dependency that dpkg-shlibdeps finds; a static one depends on nothing),
#   its files (binary, man page, unit under /lib/systemd/system, init script) with their modes,
#   and the init script as its one conffile; a tree not configured for /usr is refused;
# - dpkg -i into a throwaway copy of this machine (its dependencies met by the real libc6) puts
#   the files in place and starts nothing; the installed binary answers with a redirect;
# - installing it again over a running daemon (an upgrade) restarts the daemon on the new binary;
# - dpkg -r stops the running daemon and removes every file but the conffile; dpkg -P removes
#   that too, and dpkg forgets the package.
# Usage: deb.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
enter_namespaces "$@"
shift
build_dir=$1
usr_tree=$3

echo "== cpack -G DEB"
cpack -G DEB --config "$usr_tree/CPackConfig.cmake" -B "$WORK/deb" >/dev/null ||
    fail "cpack failed"
deb=$(echo "$WORK"/deb/quillgate_*.deb)
[ -f "$deb" ] || fail "no package made: $(ls "$WORK/deb")"
echo "made ${deb##*/}"

field() {
    dpkg-deb -f "$deb" "$1"
}
[ "$(field Package)" = quillgate ] || fail "Package: $(field Package)"
[ "$(field Maintainer)" = "quillgate maintainers" ] || fail "Maintainer: $(field Maintainer)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "Architecture: $(field Architecture)"
if file -L "$usr_tree/quillgate" | grep -q 'statically linked'; then
    [ -z "$(field Depends)" ] || fail "a static binary depends on: $(field Depends)"
else
    [[ $(field Depends) =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "Depends: $(field Depends)"
fi
[ -n "$(field Description)" ] || fail "no Description"
echo "ok: fields; Depends: $(field Depends)"

unit_dir=/lib/systemd/system
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sort -k2)
expected=$(printf '%s\n' "-rwxr-xr-x ./etc/init.d/quillgate" \
    "-rw-r--r-- .$unit_dir/quillgate.service" \
    "-rwxr-xr-x ./usr/sbin/quillgate" \
    "-rw-r--r-- ./usr/share/man/man8/quillgate.8" | sort -k2)
[ "$files" = "$expected" ] || fail "package files:
$files
expected:
$expected"
dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles >"$WORK/conffiles"
[ "$(cat "$WORK/conffiles")" = /etc/init.d/quillgate ] ||
    fail "conffiles: $(cat "$WORK/conffiles")"
echo "ok: files and conffiles"

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build_dir/CMakeCache.txt")
if [ "$prefix" != /usr ]; then
    refusal=$(cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$WORK/refused" 2>&1) &&
        fail "a package was made from a tree with the prefix $prefix"
    [[ $refusal == *"-DCMAKE_INSTALL_PREFIX=/usr"* ]] || fail "the refusal does not say why: $refusal"
    echo "ok: a tree with the prefix $prefix is refused"
fi

echo "== dpkg in a throwaway root"
root=$WORK/root
make_throwaway_root "$root"
installed_paths=(/usr/sbin/quillgate /usr/share/man/man8/quillgate.8
    "$unit_dir/quillgate.service" /etc/init.d/quillgate)
binary=$root/usr/sbin/quillgate
for path in "${installed_paths[@]}"; do
    [ ! -e "$root$path" ] || skip "$path is already on this machine"
done

dpkg_in_root() {
    dpkg --root="$root" "$@" >"$WORK/dpkg.out" 2>&1 || fail "dpkg $*: $(cat "$WORK/dpkg.out")"
}
package_status() {
    dpkg-query --root="$root" -W -f='${Status}' quillgate 2>/dev/null || true
}

dpkg_in_root -i "$deb"
[ "$(package_status)" = "install ok installed" ] || fail "status: $(package_status)"
for path in "${installed_paths[@]}"; do
    [ -f "$root$path" ] || fail "dpkg -i did not install $path"
done
[ -z "$(pids_of_binary "$binary")" ] || fail "installing started a process"
! ss -Hltn 'sport = :80' | grep -q . || fail "installing started a listener"
echo "ok: installed, nothing started"

chroot "$root" /usr/sbin/quillgate 8443
wait_listening || fail "the installed daemon does not listen"
expect_redirect "http://127.0.0.1/pkg" "https://127.0.0.1:8443/pkg"
old_daemon=$(pids_of_binary "$binary")

dpkg_in_root -i "$deb"
for _ in $(seq 50); do
    daemon=$(pids_of_binary "$binary")
    [ -n "$daemon" ] && [ "$daemon" != "$old_daemon" ] && break
    sleep 0.1
done
if [ -z "$daemon" ] || [ "$daemon" = "$old_daemon" ]; then
    fail "upgrading did not restart the daemon: $(cat "$WORK/dpkg.out")"
fi
[ "$(readlink "/proc/$daemon/exe")" = "$binary" ] ||
    fail "processes of the old binary are left: $daemon"
# The init script restarts it with the port of its defaults: 443.
expect_redirect "http://127.0.0.1/upgraded" "https://127.0.0.1/upgraded"
echo "ok: the upgrade restarted the daemon"

dpkg_in_root -r quillgate
[ -z "$(pids_of_binary "$binary")" ] || fail "dpkg -r left a process: $(pids_of_binary "$binary")"
wait_not_listening || fail "port 80 is still held after dpkg -r"
[ "$(package_status)" = "deinstall ok config-files" ] || fail "after -r: $(package_status)"
for path in "${installed_paths[@]}"; do
    if [ "$path" = /etc/init.d/quillgate ]; then
        [ -f "$root$path" ] || fail "dpkg -r removed the conffile $path"
    else
        [ ! -e "$root$path" ] || fail "dpkg -r left $path"
    fi
done
echo "ok: dpkg -r stopped the daemon and left only the conffile"

dpkg_in_root -P quillgate
[ -z "$(package_status)" ] || fail "after -P: $(package_status)"
for path in "${installed_paths[@]}"; do
    [ ! -e "$root$path" ] || fail "dpkg -P left $path"
done
echo "ok: dpkg -P left nothing"
