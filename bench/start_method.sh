#!/bin/bash
# Starts the daemon for bench/flood the way a shipped script starts it, inside bench/flood's
# namespaces (mount, network, pid), in a throwaway root as the install tests do it
# (tests/install/lib.sh): "prepare" makes the root and prints the path of the daemon's binary as
# this namespace's /proc will show it; "start", which bench/flood runs in its memory control
# group, starts the daemon; "stop" stops it. The daemon runs as the user _quillgate (or, for
# scripts/start-daemon, quillgate-bench) whose id is USER_ID, an id of no account here: the cap
# counts every process of the user.
#
#   init-script   the installed init script, under BusyBox's sh and applets (a router's)
#   openrc        the OpenRC script, run by OpenRC unpacked from Debian's packages (DEBS)
#   start-daemon  scripts/start-daemon of the source tree SOURCE, built there already
#
# Usage: start_method.sh prepare|start|stop METHOD WORK USER_ID STAGE DEBS SOURCE
# WORK is a folder of the namespace's own; STAGE a DESTDIR install of a tree configured with the
# prefix /usr and the method's service script.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/install/lib.sh
source "$here/../tests/install/lib.sh"
action=$1 method=$2 WORK=$3 user_id=$4 stage=$5 debs=$6 source_dir=$7
root=$WORK/root

case $action/$method in
prepare/init-script)
    command -v busybox >/dev/null || fail "busybox is not installed"
    make_throwaway_root "$root"
    copy_tree_into "$stage" "$root"
    set_root_user "$root" _quillgate "$user_id"
    mkdir "$root/busybox-bin"
    chroot "$root" /bin/busybox --install -s /busybox-bin
    echo "$root/usr/sbin/quillgate"
    ;;
start/init-script)
    chroot "$root" /bin/busybox env -i PATH=/busybox-bin /bin/busybox sh /etc/init.d/quillgate start
    ;;
stop/init-script)
    chroot "$root" /bin/busybox env -i PATH=/busybox-bin /bin/busybox sh /etc/init.d/quillgate stop
    ;;
prepare/openrc)
    make_throwaway_root "$root"
    unpack_openrc "$debs" "$root"
    copy_tree_into "$stage" "$root"
    set_root_user "$root" _quillgate "$user_id"
    echo "$root/usr/sbin/quillgate"
    ;;
start/openrc | stop/openrc)
    chroot "$root" env EINFO_COLOR=no rc-service quillgate "$action"
    ;;
prepare/start-daemon)
    add_namespace_user quillgate-bench "$user_id"
    echo "$source_dir/build/release/quillgate"
    ;;
start/start-daemon)
    DAEMON_USER=quillgate-bench "$source_dir/scripts/start-daemon"
    ;;
stop/start-daemon)
    DAEMON=$source_dir/build/release/quillgate NAME=quillgate end_binary_processes
    ;;
*)
    fail "usage: start_method.sh prepare|start|stop init-script|openrc|start-daemon WORK ..."
    ;;
esac
