#!/bin/bash
# The scripts of OpenWrt's x86_64 packages as the release holds them (release.sh writes them),
# run under dash and under BusyBox's sh, with stand-ins for what only OpenWrt has, each labelled
# as such: they prove what the scripts hand to OpenWrt, not OpenWrt itself.
# - The procd service script, sourced as rc.common sources it, with a stand-in for procd's shell
#   API (procd_open_instance, procd_set_param, ...) and for UCI's config_load and config_get,
#   which record what the script hands procd, in a throwaway root whose /proc/meminfo says
#   128 MiB:
#   - start_service's instance: the start helper in its supervising mode with the cap for that
#     memory (102 processes at 76 KiB a worker on x86-64), the user quillgate, the daemon and
#     the port of /etc/config/quillgate, as a table of values of https_port (443 as shipped, the
#     ends of the range, none, empty); respawn with a threshold, a timeout and a retry limit,
#     a term_timeout above the helper's grace (start/helper.h), the helper's output to the log,
#     the daemon and the helper as files that restart the daemon when an upgrade changes them;
#     start prints the cap; a value that is no port is refused, with no instance;
#   - service_triggers asks for a reload on a change of the package quillgate's configuration;
#   - with port 80 held by another program (named uhttpd here) over IPv4, or over IPv6 for both
#     (a socket on [::]:80 that /proc/net/tcp6 alone shows), start names it and tells how to move
#     uhttpd, says so in the log, and still hands procd the instance, which procd's respawn limit
#     ends; with the daemon itself listening, it says nothing of the port.
# - The maintainer scripts, run with IPKG_INSTROOT as OpenWrt's image builder runs them, with a
#   stand-in for OpenWrt's /lib/functions.sh that records its calls: opkg's postinst and prerm
#   call default_postinst and default_prerm with the script's path and arguments, apk's
#   post-install add_group_and_user and default_postinst with pkgname and root exported, its
#   post-upgrade the same with PKG_UPGRADE=1, its pre-deinstall default_prerm; with
#   IPKG_NO_SCRIPT=1 the postinst scripts call nothing, and without /lib/functions.sh none does;
#   opkg's postrm takes the start helper's folder once it is empty, and leaves it otherwise.
# Usage: openwrt_scripts.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
enter_namespaces "$@"
shift
release=$1/tests/install/release-files
source_dir=$2
version=$(sed -n 's/^project(quillgate VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
ipk=$release/quillgate_$version-r1_x86_64.ipk
apk=$release/quillgate-$version-r1-openwrt-x86_64.apk
[ -f "$ipk" ] && [ -f "$apk" ] || fail "no x86_64 packages in $release"
command -v busybox >/dev/null || fail "busybox is not installed (package busybox)"

root=$WORK/root
make_throwaway_root "$root"
mkdir -p "$WORK/ipk" "$WORK/apk"
tar -C "$WORK/ipk" -xzf "$ipk"
tar -C "$root" -xzf "$WORK/ipk/data.tar.gz"
tar -C "$WORK/ipk" -xzf "$WORK/ipk/control.tar.gz"
tar -C "$WORK/apk" -xzf "$apk" --warning=no-unknown-keyword
set_root_user "$root" quillgate 32768
printf 'MemTotal:       131072 kB\nMemFree:         65536 kB\n' >"$WORK/meminfo"
mount --bind "$WORK/meminfo" "$root/proc/meminfo"
mkdir "$root/busybox-bin"
chroot "$root" /bin/busybox --install -s /busybox-bin

# The stand-in for procd's shell API and UCI's config_load and config_get: each call that the
# script makes is a line of /calls, its arguments in brackets.
cat >"$root/procd-stand-in.sh" <<'EOF'
config_load() { config_file=/etc/config/$1; }
config_get() {
    value=$(awk -v section="$2" -v option="$3" '{ gsub(/\047/, "") } $1 == "config" { name = $3 }
        $1 == "option" && name == section && $2 == option { print $3 }' "$config_file")
    eval "$1=\${value:-\$4}"
}
record() {
    printf '%s' "$1" >>/calls
    shift
    for argument in "$@"; do printf ' [%s]' "$argument" >>/calls; done
    echo >>/calls
}
procd_open_instance() { record open_instance "$@"; }
procd_set_param() { record set_param "$@"; }
procd_close_instance() { record close_instance "$@"; }
procd_add_reload_trigger() { record reload_trigger "$@"; }
EOF

# Runs the service script's function FUNCTION under SHELL in the root, as rc.common sources the
# script: the calls go to $root/calls, what it prints to $WORK/out.
service_script() {
    local shell=/bin/dash function=$2 path=/usr/bin:/bin
    : >"$root/calls"
    [ "$1" = dash ] || shell="/bin/busybox sh" path=/busybox-bin
    # shellcheck disable=SC2086 # the shell is a command of two words for BusyBox
    chroot "$root" /usr/bin/env -i PATH="$path" $shell -c \
        ". /procd-stand-in.sh && . /etc/init.d/quillgate && $function" >"$WORK/out" 2>&1
}

shipped=$(cat "$root/etc/config/quillgate")
grace=$(sed -n 's/.*supervise_grace_seconds = \([0-9]*\);.*/\1/p' "$source_dir/start/helper.h")
[ -n "$grace" ] || fail "start/helper.h names no supervise_grace_seconds"
command="set_param [command] [/usr/libexec/quillgate/run-unprivileged] [--supervise] [--nproc=102]"
command="$command [quillgate] [/usr/sbin/quillgate]"
for shell in dash busybox; do
    echo "== the service script under $shell"
    # https_port's value (- for no option) and the port that the daemon is given.
    for case in "'443' 443" "'8443' 8443" "'1' 1" "'65535' 65535" "- 443" "'' 443"; do
        value=${case% *} port=${case##* }
        if [ "$value" = - ]; then
            grep -v https_port <<<"$shipped" >"$root/etc/config/quillgate"
        else
            sed "s/option https_port .*/option https_port $value/" <<<"$shipped" \
                >"$root/etc/config/quillgate"
        fi
        service_script "$shell" start_service || fail "start_service failed: $(cat "$WORK/out")"
        [ "$(grep -c . "$root/calls")" -gt 0 ] || fail "start_service handed procd nothing"
        [ "$(head -n 1 "$root/calls")" = "open_instance" ] &&
            [ "$(tail -n 1 "$root/calls")" = "close_instance" ] &&
            grep -qxF "$command [$port]" "$root/calls" ||
            fail "https_port $value: the instance is not the helper and the daemon for $port:
$(cat "$root/calls")"
    done
    echo "ok: https_port '443', '8443', '1', '65535', none and '' give the daemon's argument"
    grep -qxF "set_param [respawn] [3600] [5] [5]" "$root/calls" || fail "no respawn limits"
    timeout=$(sed -n 's/^set_param \[term_timeout\] \[\([0-9]*\)\]$/\1/p' "$root/calls")
    [ -n "$timeout" ] && [ "$timeout" -gt "$grace" ] ||
        fail "term_timeout '$timeout' is not above the helper's grace of $grace s"
    for line in "set_param [stdout] [1]" "set_param [stderr] [1]" \
        "set_param [file] [/usr/sbin/quillgate] [/usr/libexec/quillgate/run-unprivileged]"; do
        grep -qxF "$line" "$root/calls" || fail "no $line: $(cat "$root/calls")"
    done
    cap_line="quillgate: user quillgate, at most 102 processes, for 128 MiB of memory (MemTotal)"
    [ "$(cat "$WORK/out")" = "$cap_line at 76 KiB a worker" ] || fail "start said: $(cat "$WORK/out")"
    echo "ok: respawn 3600 5 5, term_timeout $timeout above the helper's $grace s, output to the" \
        "log, the programs as files; $(cat "$WORK/out")"
    for value in "'0'" "'65536'" "'abc'" "'443x'" "'-1'"; do
        sed "s/option https_port .*/option https_port $value/" <<<"$shipped" \
            >"$root/etc/config/quillgate"
        ! service_script "$shell" start_service || fail "https_port $value was taken"
        [ ! -s "$root/calls" ] || fail "https_port $value: procd was handed $(cat "$root/calls")"
        grep -qF "not started: https_port $value in /etc/config/quillgate is not a port" \
            "$WORK/out" || fail "https_port $value: $(cat "$WORK/out")"
    done
    echo "ok: https_port '0', '65536', 'abc', '443x' and '-1' are refused, with no instance"
    echo "$shipped" >"$root/etc/config/quillgate"
    service_script "$shell" service_triggers
    [ "$(cat "$root/calls")" = "reload_trigger [quillgate]" ] || fail "triggers: $(cat "$root/calls")"
    echo "ok: a reload on a change of the configuration of quillgate"

    # Port 80 held by a program named uhttpd, over IPv4, then over IPv6 for both.
    ln -sf "$(python3 -c 'import sys; print(sys.executable)')" "$WORK/uhttpd"
    for family in AF_INET AF_INET6; do
        "$WORK/uhttpd" -c "
import socket, sys, time
s = socket.socket(socket.$family, socket.SOCK_STREAM)
if socket.$family == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(('', 80)); s.listen(1); time.sleep(60)" &
        holder=$!
        wait_listening || fail "the stand-in uhttpd does not listen"
        : >"$WORK/syslog"
        service_script "$shell" start_service || fail "start_service failed: $(cat "$WORK/out")"
        said="quillgate: port 80 is held by uhttpd (pid $holder), so quillgate cannot listen there."
        grep -qF "$said" "$WORK/out" &&
            grep -qF "uci add_list uhttpd.main.listen_http='0.0.0.0:8080'" "$WORK/out" ||
            fail "$family: start said: $(cat "$WORK/out")"
        grep -qxF "$command [443]" "$root/calls" || fail "$family: no instance: $(cat "$root/calls")"
        grep -qF "quillgate: port 80 is held by uhttpd (pid $holder)" "$WORK/syslog" ||
            fail "$family: logged: $(cat "$WORK/syslog")"
        kill "$holder"
        wait "$holder" 2>/dev/null || true
        wait_not_listening
    done
    echo "ok: a holder of port 80 over IPv4 and IPv6 is named, with how to move uhttpd, and logged"
    # The daemon itself on port 80, as when a reload finds it running.
    chroot "$root" /usr/sbin/quillgate 443
    wait_listening || fail "the daemon does not listen"
    service_script "$shell" start_service
    ! grep -q "port 80 is held" "$WORK/out" || fail "the daemon was taken for a holder: $(cat "$WORK/out")"
    # shellcheck disable=SC2046 # the pids
    kill $(pids_of_binary "$root/usr/sbin/quillgate")
    wait_not_listening || fail "the daemon did not end"
    echo "ok: with the daemon itself listening, start says nothing of the port"
done

# The stand-in for OpenWrt's /lib/functions.sh in the image builder's root: each call is a line
# of its /calls, with the variables that the apk scripts export.
instroot=$WORK/instroot
mkdir -p "$instroot/lib" "$instroot/usr/lib/opkg/info"
cat >"$instroot/lib/functions.sh" <<'EOF'
record() {
    echo "$* pkgname=${pkgname-} root=${root-} upgrade=${PKG_UPGRADE-}" >>"$IPKG_INSTROOT/calls"
}
default_postinst() { record default_postinst "$@"; }
default_prerm() { record default_prerm "$@"; }
add_group_and_user() { record add_group_and_user "$@"; }
EOF
cp "$WORK/ipk/postinst" "$WORK/ipk/prerm" "$WORK/ipk/postrm" "$instroot/usr/lib/opkg/info/"
for name in postinst prerm postrm; do
    mv "$instroot/usr/lib/opkg/info/$name" "$instroot/usr/lib/opkg/info/quillgate.$name"
done
# SCRIPT ARGUMENTS -> the calls, as the image builder runs it, under SHELL.
maintainer() {
    local shell=$1
    shift
    rm -f "$instroot/calls"
    # shellcheck disable=SC2086 # the shell is a command of two words for BusyBox
    (cd "$instroot" && env -i PATH=/usr/bin:/bin IPKG_INSTROOT="$instroot" \
        ${NO_SCRIPT:+IPKG_NO_SCRIPT=1} $shell "$@") || fail "$* failed under $shell"
    cat "$instroot/calls" 2>/dev/null || true
}
info=./usr/lib/opkg/info
for shell in dash "busybox sh"; do
    echo "== the maintainer scripts under $shell"
    # The script, its arguments, and the calls it makes.
    while IFS='|' read -r script arguments calls; do
        # shellcheck disable=SC2086 # a shell, and arguments, of several words
        got=$(maintainer "$shell" $script $arguments)
        [ "$got" = "$calls" ] || fail "$script $arguments under $shell called '$got', not '$calls'"
    done <<EOF
$info/quillgate.postinst|configure|default_postinst $info/quillgate.postinst configure pkgname= root= upgrade=
$info/quillgate.prerm|remove|default_prerm $info/quillgate.prerm remove pkgname= root= upgrade=
EOF
    names="pkgname=quillgate root=$instroot"
    got=$(maintainer "$shell" "$WORK/apk/.post-install" | tr '\n' ';')
    [ "$got" = "add_group_and_user $names upgrade=;default_postinst $names upgrade=;" ] ||
        fail ".post-install called: $got"
    got=$(maintainer "$shell" "$WORK/apk/.post-upgrade" | tr '\n' ';')
    [ "$got" = "add_group_and_user $names upgrade=1;default_postinst $names upgrade=1;" ] ||
        fail ".post-upgrade called: $got"
    got=$(maintainer "$shell" "$WORK/apk/.pre-deinstall")
    [ "$got" = "default_prerm pkgname=quillgate root=$instroot upgrade=" ] ||
        fail ".pre-deinstall called: $got"
    echo "ok: postinst, prerm, .post-install, .post-upgrade and .pre-deinstall make OpenWrt's calls"
    for script in "$info/quillgate.postinst" "$WORK/apk/.post-install" "$WORK/apk/.post-upgrade"; do
        [ -z "$(NO_SCRIPT=1 maintainer "$shell" "$script")" ] || fail "$script ran with IPKG_NO_SCRIPT=1"
    done
    mv "$instroot/lib/functions.sh" "$WORK/functions.sh"
    for script in "$info/quillgate.postinst" "$info/quillgate.prerm" "$WORK/apk/.post-install" \
        "$WORK/apk/.pre-deinstall"; do
        [ -z "$(maintainer "$shell" "$script")" ] || fail "$script called something with no functions.sh"
    done
    mv "$WORK/functions.sh" "$instroot/lib/functions.sh"
    echo "ok: with IPKG_NO_SCRIPT=1, and with no /lib/functions.sh, nothing is called"
    mkdir -p "$instroot/usr/libexec/quillgate"
    touch "$instroot/usr/libexec/quillgate/left"
    maintainer "$shell" "$info/quillgate.postrm" remove >/dev/null
    [ -d "$instroot/usr/libexec/quillgate" ] || fail "postrm took a folder that holds a file"
    rm "$instroot/usr/libexec/quillgate/left"
    maintainer "$shell" "$info/quillgate.postrm" remove >/dev/null
    [ ! -e "$instroot/usr/libexec/quillgate" ] || fail "postrm left the empty folder"
    [ -d "$instroot/usr/libexec" ] || fail "postrm took /usr/libexec"
    echo "ok: postrm takes the helper's folder once empty, and only it"
done
