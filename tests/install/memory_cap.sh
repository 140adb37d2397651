#!/bin/bash
# The default cap on the daemon's processes, worked out from the machine's memory by the service
# scripts' functions as the tree configured them (dist/daemon_processes.sh), under dash and under
# BusyBox (its sh and its applets only):
# - for a table of machines, made up in this mount namespace alone (a tmpfs over /proc holding
#   meminfo and self/cgroup, another over /sys/fs/cgroup holding the groups' limits): the cap,
#   and the words that say where it came from: 64, 128, 256 and 512 MiB installed and more,
#   MemTotal as a small router shows it, the fewest processes, a container's limit below
#   MemTotal (cgroup v2, v2 beside v1, v1), a limit on a group above, the least of several, a
#   limit above MemTotal, no limit, another controller's files, and TASKS_MAX, which overrides
#   the memory; without MemTotal it refuses;
# - a tree configured for a target whose toolchain file names its own cost of a worker
#   (QUILLGATE_WORKER_KIB) has that figure in its init script, and the cap follows it;
# - the installed init script, in a throwaway root with no util-linux setpriv, whose
#   /proc/meminfo is a made-up one of 64 MiB: start says the cap for it and where it came from,
#   and under a flood of silent connections the workers reach that cap and never pass it; with
#   a container's limit written where the script's control group has its memory.max, start says
#   that limit's cap and file.
# Usage: memory_cap.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
enter_namespaces "$@"
shift
source_dir=$2
usr_tree=$3
functions=$usr_tree/dist/daemon_processes.sh
[ -f "$functions" ] || fail "no configured functions at $functions"
# The caps below are for these figures.
grep -qx worker_kib=76 "$functions" && grep -qx daemon_rest_kib=512 "$functions" ||
    fail "the table's caps are for 76 KiB a worker and 512 KiB at rest; $functions has" \
        "$(grep -E '^(worker|daemon_rest)_kib=' "$functions" | tr '\n' ' ')"

shells=(dash)
if command -v busybox >/dev/null; then
    shells+=(busybox)
    busybox=$(command -v busybox)
    mkdir "$WORK/busybox-bin"
    busybox --install -s "$WORK/busybox-bin"
else
    echo "busybox is not installed: only dash"
fi

# Prints the cap and its origin, one a line, as the FUNCTIONS work them out under SHELL with
# TASKS_MAX, on a machine made up for them alone while they run: this namespace's /proc is a
# tmpfs then, holding meminfo with MEMTOTAL kB ("-": none) and self/cgroup with the LINES (";"
# between them). The status is that of tasks_max.
cap_of() {
    local shell=$1 functions=$2 tasks_max=$3 memtotal=$4 lines=$5 status=0
    local script='. "$1" && tasks_max && tasks_max_origin'
    mount -t tmpfs -o mode=0755 quillgate-proc /proc
    mkdir /proc/self
    tr ';' '\n' <<<"$lines" >/proc/self/cgroup
    if [ "$memtotal" != - ]; then
        printf 'MemTotal:       %s kB\nMemFree:        1024 kB\n' "$memtotal" >/proc/meminfo
    else
        echo 'MemFree:        1024 kB' >/proc/meminfo
    fi
    case $shell in
    dash) env -i PATH=/usr/bin:/bin NAME=quillgate TASKS_MAX="$tasks_max" \
        dash -c "$script" - "$functions" 2>&1 || status=$? ;;
    busybox) env -i PATH="$WORK/busybox-bin" NAME=quillgate TASKS_MAX="$tasks_max" \
        "$busybox" sh -c "$script" - "$functions" 2>&1 || status=$? ;;
    esac
    umount /proc
    return "$status"
}

# Each machine: its MemTotal in kB ("-": none); the lines of /proc/self/cgroup, ";" between
# them; the control groups' limit files, "PATH=VALUE" with ";" between them ("-": none);
# TASKS_MAX; then the cap and the words of its origin ("-": refused).
cg=/sys/fs/cgroup
machines=(
    "64 MiB installed|65536|0::/|-||48|for 64 MiB of memory (MemTotal) at 76 KiB a worker"
    "128 MiB installed|131072|0::/|-||102|for 128 MiB of memory (MemTotal) at 76 KiB a worker"
    "256 MiB installed|262144|0::/|-||209|for 256 MiB of memory (MemTotal) at 76 KiB a worker"
    "512 MiB installed: the most|524288|0::/|-||416|for 512 MiB of memory (MemTotal) at 76 KiB a worker"
    "24 GiB: the most|25165824|0::/|-||416|for 24576 MiB of memory (MemTotal) at 76 KiB a worker"
    "MemTotal of a router with 64 MiB|50176|0::/|-||35|for 49 MiB of memory (MemTotal) at 76 KiB a worker"
    "16 MiB: the fewest|16384|0::/|-||8|for 16 MiB of memory (MemTotal) at 76 KiB a worker"
    "a container's memory.max below MemTotal|25165824|0::/lxc/web|$cg/lxc/web/memory.max=134217728||102|for 128 MiB of memory ($cg/lxc/web/memory.max) at 76 KiB a worker"
    "a group above limited, its own not|25165824|0::/a/b|$cg/a/b/memory.max=max;$cg/a/memory.max=268435456||209|for 256 MiB of memory ($cg/a/memory.max) at 76 KiB a worker"
    "the least of its group and those above|25165824|0::/a/b|$cg/a/b/memory.max=201326592;$cg/a/memory.max=268435456||155|for 192 MiB of memory ($cg/a/b/memory.max) at 76 KiB a worker"
    "a limit above MemTotal|131072|0::/c|$cg/c/memory.max=1073741824||102|for 128 MiB of memory (MemTotal) at 76 KiB a worker"
    "a limit of 8 GiB, past what 32 bits count in bytes|25165824|0::/g|$cg/g/memory.max=8589934592||416|for 8192 MiB of memory ($cg/g/memory.max) at 76 KiB a worker"
    "cgroup v2 beside v1|25165824|4:memory:/;0::/s|$cg/unified/s/memory.max=134217728||102|for 128 MiB of memory ($cg/unified/s/memory.max) at 76 KiB a worker"
    "cgroup v1, memory among other controllers|25165824|5:cpu,memory:/docker/x;0::/|$cg/memory/docker/x/memory.limit_in_bytes=134217728||102|for 128 MiB of memory ($cg/memory/docker/x/memory.limit_in_bytes) at 76 KiB a worker"
    "cgroup v1 with no limit|131072|4:memory:/u;0::/|$cg/memory/u/memory.limit_in_bytes=9223372036854771712;$cg/memory/memory.limit_in_bytes=9223372036854771712||102|for 128 MiB of memory (MemTotal) at 76 KiB a worker"
    "another controller's group is not read|131072|4:pids:/p;0::/|$cg/memory/p/memory.limit_in_bytes=16777216||102|for 128 MiB of memory (MemTotal) at 76 KiB a worker"
    "TASKS_MAX over the memory|65536|0::/|-|300|300|as TASKS_MAX sets"
    "no MemTotal|-|0::/|-||-|/proc/meminfo has no MemTotal"
)

echo "== the cap for each machine"
mount -t tmpfs -o mode=0755 quillgate-cgroups "$cg"
for shell in "${shells[@]}"; do
    for machine in "${machines[@]}"; do
        IFS='|' read -r name memtotal groups limits tasks_max cap words <<<"$machine"
        rm -rf "${cg:?}"/*
        if [ "$limits" != - ]; then
            IFS=';' read -ra files <<<"$limits"
            for file in "${files[@]}"; do
                mkdir -p "$(dirname "${file%%=*}")"
                echo "${file#*=}" >"${file%%=*}"
            done
        fi
        status=0
        got=$(cap_of "$shell" "$functions" "$tasks_max" "$memtotal" "$groups") || status=$?
        if [ "$cap" = - ]; then
            [ "$status" -ne 0 ] && [[ $got == *"$words"* ]] ||
                fail "$shell: $name: expected a refusal that says '$words', got ($status) $got"
        else
            [ "$status" -eq 0 ] && [ "$got" = "$cap"$'\n'"$words" ] ||
                fail "$shell: $name: expected $cap, $words; got ($status) $got"
        fi
        echo "ok: $shell: $name: $(tr '\n' ' ' <<<"$got")"
    done
done
umount "$cg"

echo "== a target's own cost of a worker, written into its scripts by the build"
tree=$WORK/tree
cmake -S "$source_dir" -B "$tree" -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUILLGATE_WORKER_KIB=38 >"$WORK/cmake.out" 2>&1 || fail "configure: $(cat "$WORK/cmake.out")"
grep -qx worker_kib=38 "$tree/dist/quillgate.init" ||
    fail "the init script configured for 38 KiB a worker does not say so"
for shell in "${shells[@]}"; do
    got=$(cap_of "$shell" "$tree/dist/daemon_processes.sh" "" 65536 "0::/") ||
        fail "$shell: 38 KiB a worker: $got"
    [ "$got" = $'95\nfor 64 MiB of memory (MemTotal) at 38 KiB a worker' ] ||
        fail "$shell: 38 KiB a worker: expected 95 on 64 MiB, got $got"
    echo "ok: $shell: 38 KiB a worker: $(tr '\n' ' ' <<<"$got")"
done

root=$WORK/root
make_throwaway_root "$root"
copy_tree_into "$usr_tree/stage" "$root"
binary=$root/usr/sbin/quillgate
# No setpriv at all: util-linux's is taken out of the root, and so is BusyBox's applet.
rm -f "$root/usr/bin/setpriv"
if [[ " ${shells[*]} " == *" busybox "* ]]; then
    mkdir "$root/busybox-bin"
    chroot "$root" /bin/busybox --install -s /busybox-bin
    rm -f "$root/busybox-bin/setpriv"
fi
# The daemon's user, with an id of this test's alone: RLIMIT_NPROC counts every process of it.
set_root_user "$root" _quillgate "$CAP_UID"
# The root's own /sys, where the control groups' files are made up.
mount -t tmpfs -o mode=0755 quillgate-sys "$root/sys"
printf 'MemTotal:       65536 kB\nMemFree:        1024 kB\n' >"$WORK/meminfo"
mount --bind "$WORK/meminfo" "$root/proc/meminfo"

init() {
    rc=0
    case $shell in
    dash) output=$(chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/dash /etc/init.d/quillgate "$1" 2>&1) || rc=$? ;;
    busybox) output=$(chroot "$root" /bin/busybox env -i PATH=/busybox-bin \
        /bin/busybox sh /etc/init.d/quillgate "$1" 2>&1) || rc=$? ;;
    esac
    echo "$shell: $1 -> $rc: $output"
}

for shell in "${shells[@]}"; do
    echo "== $shell: the init script, on 64 MiB"
    ! chroot "$root" /bin/sh -c 'PATH=$PATH:/busybox-bin command -v setpriv' ||
        fail "a setpriv is left in the root"
    rm -rf "${root:?}/sys/fs"
    init start
    [ "$rc" -eq 0 ] || fail "$shell: start failed"
    [[ $output == *"(pid "*", user _quillgate, at most 48 processes, for 64 MiB of memory (MemTotal) at 76 KiB a worker)" ]] ||
        fail "$shell: start does not say the cap for 64 MiB and where it came from"
    expect_cap "$binary" 48
    init stop
    [ "$rc" -eq 0 ] || fail "$shell: stop failed"

    echo "== $shell: the init script, in a container limited below MemTotal"
    # Where the script's own group keeps its limit: this shell's group, as cgroup v2 names it.
    group=$(sed -n 's/^0:://p' /proc/self/cgroup)
    group=${group%/}
    mkdir -p "$root/sys/fs/cgroup$group"
    echo 33554432 >"$root/sys/fs/cgroup$group/memory.max"
    init start
    [ "$rc" -eq 0 ] || fail "$shell: start failed"
    [[ $output == *"at most 21 processes, for 32 MiB of memory (/sys/fs/cgroup$group/memory.max) at 76 KiB a worker)" ]] ||
        fail "$shell: start does not say the cap of the control group's limit"
    init stop
done
