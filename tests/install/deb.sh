#!/bin/bash
# The Debian package made by CPack:
# - its control fields (name, maintainer with an address, section, architecture; Depends is
#   deb_depends.sh's), its files (binary, start helper, man pages, documentation, unit under
#   /usr/lib/systemd/system, init script and its defaults file) with their modes, and the init
#   script and the defaults file as its conffiles; a tree not configured for /usr is refused;
# - dpkg -i into a throwaway copy of this machine (its dependencies met by the real ones) puts
#   the files in place, makes the system user _quillgate (no login, no home, a group of its
#   own), registers the init script disabled in every runlevel, and starts nothing, on a host
#   without systemd and on one with it (a /run/systemd/system folder, and a systemctl stand-in
#   that records its calls); no policy-rc.d forbids starting services there;
# - installing it again (an upgrade) keeps the user, restarts the daemon that the init script
#   started (enabled for the runlevel, as invoke-rc.d requires) on the new binary, as
#   _quillgate holding only CAP_NET_BIND_SERVICE, with the port of the defaults file, and
#   try-restarts the unit, whose User= is that user; a daemon started by hand, as another
#   unprivileged user with another port, is left as it was;
# - dpkg -r stops the unit and every daemon of the binary, one started by hand included, and
#   removes every file but the conffiles; the init script left then exits 0 silently for every
#   action; dpkg -P removes those, the init script's links and those that "systemctl enable"
#   made, and dpkg forgets the package; the user stays;
# - systemctl is called exactly as each step needs it, nothing but queries on purge, nothing
#   at all without systemd.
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
[[ $(field Maintainer) =~ ^quillgate\ developers\ \<[a-z]+@[a-z.]+\>$ ]] ||
    fail "Maintainer: $(field Maintainer)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "Architecture: $(field Architecture)"
[ -n "$(field Description)" ] || fail "no Description"
echo "ok: fields"

unit_dir=/usr/lib/systemd/system
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sort -k2)
expected=$(printf '%s\n' "-rwxr-xr-x ./etc/init.d/quillgate" "-rw-r--r-- ./etc/default/quillgate" \
    "-rw-r--r-- .$unit_dir/quillgate.service" \
    "-rwxr-xr-x ./usr/sbin/quillgate" \
    "-rwxr-xr-x ./usr/libexec/quillgate/run-unprivileged" \
    "-rw-r--r-- ./usr/share/man/man8/quillgate.8.gz" \
    "-rw-r--r-- ./usr/share/man/man8/run-unprivileged.8.gz" \
    "-rw-r--r-- ./usr/share/doc/quillgate/README" \
    "-rw-r--r-- ./usr/share/doc/quillgate/changelog.gz" \
    "-rw-r--r-- ./usr/share/doc/quillgate/copyright" \
    "-rw-r--r-- ./usr/share/lintian/overrides/quillgate" | sort -k2)
[ "$files" = "$expected" ] || fail "package files:
$files
expected:
$expected"
dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles >"$WORK/conffiles"
[ "$(cat "$WORK/conffiles")" = "$(printf '%s\n' /etc/default/quillgate /etc/init.d/quillgate)" ] ||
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
installed_paths=(/usr/sbin/quillgate /usr/libexec/quillgate/run-unprivileged
    /usr/share/man/man8/quillgate.8.gz /usr/share/man/man8/run-unprivileged.8.gz
    "$unit_dir/quillgate.service" /etc/init.d/quillgate /etc/default/quillgate
    /usr/share/doc/quillgate/copyright)
binary=$root/usr/sbin/quillgate
for path in "${installed_paths[@]}"; do
    [ ! -e "$root$path" ] || skip "$path is already on this machine"
done
# The root is a machine without the package's user, whether or not this one has it.
sed -i '/^_quillgate:/d' "$root"/etc/{passwd,group,shadow,gshadow}
# systemctl as the maintainer scripts find it first in PATH: a stand-in that records what it is
# asked to do, and answers its questions as for a unit that is neither enabled nor running.
mkdir -p "$root/usr/local/sbin"
cat >"$root/usr/local/sbin/systemctl" <<'END'
#!/bin/sh
for word; do
    case $word in
    -*) ;;
    is-enabled | is-active | is-system-running) exit 1 ;;
    show) exit 0 ;;
    *) break ;;
    esac
done
echo "$*" >>/run/systemctl.calls
END
chmod 755 "$root/usr/local/sbin/systemctl"
# A machine that is in runlevel 2 (invoke-rc.d asks), and where no policy-rc.d forbids starting
# services (a container's may).
rm -f "$root/usr/sbin/runlevel" "$root/usr/sbin/policy-rc.d"
printf '#!/bin/sh\necho N 2\n' >"$root/usr/sbin/runlevel"
chmod 755 "$root/usr/sbin/runlevel"

dpkg_in_root() {
    env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        dpkg --root="$root" "$@" >"$WORK/dpkg.out" 2>&1 || fail "dpkg $*: $(cat "$WORK/dpkg.out")"
}
package_status() {
    dpkg-query --root="$root" -W -f='${Status}' quillgate 2>/dev/null || true
}
# Asserts the calls made to systemctl since the last check, one a line, and forgets them.
expect_systemctl() {
    local calls
    calls=$(cat "$root/run/systemctl.calls" 2>/dev/null) || true
    [ "$calls" = "$(printf '%s\n' "$@")" ] || fail "systemctl calls:
$calls
expected:
$(printf '%s\n' "$@")"
    rm -f "$root/run/systemctl.calls"
}
# Starts the installed daemon by hand as an unprivileged user holding CAP_NET_BIND_SERVICE, with
# the HTTPS port PORT, and prints its pid.
start_by_hand() {
    chroot "$root" setpriv --reuid=61741 --regid=61741 --clear-groups \
        --inh-caps=+net_bind_service --ambient-caps=+net_bind_service /usr/sbin/quillgate "$1"
    wait_listening || fail "the daemon started by hand does not listen"
    pids_of_binary "$binary"
}
# Asserts that PID is the daemon started by hand, as it was started: the same process, as the
# same user, redirecting to PORT.
expect_hand_daemon() {
    [ -d "/proc/$1" ] || fail "the daemon started by hand ($1) is gone: $(cat "$WORK/dpkg.out")"
    [ "$(awk '/^Uid:/ { print $2 }' "/proc/$1/status")" = 61741 ] || fail "$1 changed its user"
    expect_redirect "http://127.0.0.1/by-hand" "https://127.0.0.1:$2/by-hand"
}
# Waits until the daemon is a process other than OLD, and prints it.
new_daemon() {
    local daemon=
    for _ in $(seq 50); do
        daemon=$(pids_of_binary "$binary")
        [ -n "$daemon" ] && [ "$daemon" != "$1" ] && break
        sleep 0.1
    done
    [ -n "$daemon" ] && [ "$daemon" != "$1" ] ||
        fail "the daemon $1 was not restarted: $(cat "$WORK/dpkg.out")"
    echo "$daemon"
}
# Prints the init script's boot links, one a line.
boot_links() {
    (cd "$root/etc" && ls -d rc?.d/[SK][0-9][0-9]quillgate 2>/dev/null) || true
}
expect_installed() {
    local user group
    [ "$(package_status)" = "install ok installed" ] || fail "status: $(package_status)"
    for path in "${installed_paths[@]}"; do
        [ -f "$root$path" ] || fail "dpkg -i did not install $path"
    done
    user=$(chroot "$root" getent passwd _quillgate) || fail "no user _quillgate"
    group=$(chroot "$root" getent group _quillgate) || fail "no group _quillgate"
    IFS=: read -r _ _ uid gid _ home shell <<<"$user"
    [ "$uid" -ge 100 ] && [ "$uid" -le 999 ] && [ "$gid" = "$(cut -d: -f3 <<<"$group")" ] &&
        [ "$home" = /nonexistent ] && [ "$shell" = /usr/sbin/nologin ] && [ ! -e "$root$home" ] ||
        fail "the user is not a system user with no login and no home: $user; $group"
    [ -n "$(boot_links)" ] && ! boot_links | grep -q /S ||
        fail "the init script is not registered disabled: $(boot_links)"
}
expect_removed() {
    [ -z "$(pids_of_binary "$binary")" ] ||
        fail "dpkg -r left a process: $(pids_of_binary "$binary")"
    wait_not_listening || fail "port 80 is still held after dpkg -r"
    [ "$(package_status)" = "deinstall ok config-files" ] || fail "after -r: $(package_status)"
    for path in "${installed_paths[@]}"; do
        if [[ $path == /etc/* ]]; then
            [ -f "$root$path" ] || fail "dpkg -r removed the conffile $path"
        else
            [ ! -e "$root$path" ] || fail "dpkg -r left $path"
        fi
    done
}
expect_purged() {
    [ -z "$(package_status)" ] || fail "after -P: $(package_status)"
    for path in "${installed_paths[@]}"; do
        [ ! -e "$root$path" ] || fail "dpkg -P left $path"
    done
    [ -z "$(boot_links)" ] || fail "dpkg -P left the links $(boot_links)"
    [ "$(chroot "$root" getent passwd _quillgate)" = "$user" ] || fail "dpkg -P changed the user"
}

echo "== without systemd"
dpkg_in_root -i "$deb"
expect_installed
user=$(chroot "$root" getent passwd _quillgate)
ids=$(cut -d: -f3,4 <<<"$user")
# useradd and groupadd log what they made, and nothing else is logged.
for _ in $(seq 50); do grep -q 'new user: name=_quillgate,' "$WORK/syslog" && break; sleep 0.1; done
grep -q 'new user: name=_quillgate,' "$WORK/syslog" || fail "no new user logged"
! grep -v 'name=_quillgate' "$WORK/syslog" || fail "logged more than the new user and group"
: >"$WORK/syslog"
[ -z "$(pids_of_binary "$binary")" ] || fail "installing started a process"
! ss -Hltn 'sport = :80' | grep -q . || fail "installing started a listener"
grep -qx "User=_quillgate" "$root$unit_dir/quillgate.service" || fail "the unit runs as another user"
echo "ok: installed, the user $user made, the init script registered disabled, nothing started"

daemon=$(start_by_hand 8443)
dpkg_in_root -i "$deb"
expect_hand_daemon "$daemon" 8443
kill "$daemon"
wait_not_listening || fail "the daemon started by hand did not end"
echo "ok: the upgrade left the daemon started by hand as it was"

echo HTTPS_PORT=8444 >"$root/etc/default/quillgate"
chroot "$root" update-rc.d quillgate enable >/dev/null
rm -f "$root/run/systemctl.calls" # its own call, to enable the unit as well
chroot "$root" /etc/init.d/quillgate start >/dev/null ||
    fail "the init script did not start the daemon: $(cat "$WORK/syslog")"
old_daemon=$(pids_of_binary "$binary")
expect_unprivileged "$ids" "$old_daemon"
dpkg_in_root -i "$deb"
[ "$(chroot "$root" getent passwd _quillgate)" = "$user" ] || fail "the upgrade changed the user"
daemon=$(new_daemon "$old_daemon")
[ "$(readlink "/proc/$daemon/exe")" = "$binary" ] || fail "$daemon does not run the new binary"
expect_unprivileged "$ids" "$daemon"
expect_redirect "http://127.0.0.1/upgraded" "https://127.0.0.1:8444/upgraded"
echo "ok: the upgrade restarted the daemon that the init script started, as _quillgate, with its settings"

dpkg_in_root -r quillgate
expect_removed
echo "ok: dpkg -r stopped the daemon and left only the conffile"

# With the binary gone, the init script left behind does nothing, and says nothing.
for action in start stop restart try-restart force-reload status; do
    rc=0
    output=$(chroot "$root" /etc/init.d/quillgate "$action" 2>&1) || rc=$?
    [ "$rc" -eq 0 ] && [ -z "$output" ] ||
        fail "init script $action without the binary: exit $rc, output '$output'"
done
! ss -Hltn 'sport = :80' | grep -q . || fail "the init script started something"
echo "ok: without the binary the init script exits 0 and prints nothing"

dpkg_in_root -P quillgate
expect_purged
expect_systemctl
echo "ok: dpkg -P left nothing; systemctl was never called"

echo "== with systemd"
mkdir -p "$root/run/systemd/system"
dpkg_in_root -i "$deb"
expect_installed
# update-rc.d (of the essential init-system-helpers) reloads systemd whenever it is run.
expect_systemctl daemon-reload "--system daemon-reload"
[ -z "$(pids_of_binary "$binary")" ] || fail "installing started a process"

daemon=$(start_by_hand 8443)
dpkg_in_root -i "$deb"
expect_systemctl daemon-reload "--system daemon-reload" "try-restart quillgate.service"
expect_hand_daemon "$daemon" 8443
echo "ok: the upgrade try-restarted the unit and left the daemon started by hand as it was"

dpkg_in_root -r quillgate
expect_systemctl "stop quillgate.service" "--system daemon-reload"
expect_removed
echo "ok: dpkg -r stopped the unit, reloaded systemd, and stopped the daemon started by hand"

# As "systemctl enable quillgate" links it.
wants=$root/etc/systemd/system/multi-user.target.wants
mkdir -p "$wants"
ln -s "$unit_dir/quillgate.service" "$wants/quillgate.service"
dpkg_in_root -P quillgate
# update-rc.d, and deb-systemd-helper once it has removed the link.
expect_systemctl daemon-reload daemon-reload
expect_purged
[ ! -L "$wants/quillgate.service" ] || fail "dpkg -P left the link of systemctl enable"
echo "ok: dpkg -P left nothing but the user"
expect_nothing_logged
