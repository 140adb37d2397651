#!/bin/bash
# Measures the memory of the daemon and of its idle workers, for choosing TasksMax= in the systemd
# unit: starts the daemon, holds COUNT silent clients open so that COUNT workers wait for them,
# and prints, for the daemon and for a worker (the mean over the workers): Rss, Pss, private
# pages and page tables from /proc/PID/smaps_rollup and status; the kernel stacks (the growth of
# KernelStack in /proc/meminfo, machine-wide, so other processes starting or ending blur it a
# little); and what a memory control group holding the daemon and its workers is charged per
# worker, kernel memory included (the task, its stack, page tables, the socket), which is what
# the unit's control group pays. Prints figures; asserts nothing. Run it in namespaces of its
# own, as root:
#   unshare --net --mount --pid --fork --mount-proc tests/install/measure_workers.sh \
#       build/release/quillgate 63
set -euo pipefail
binary=$1
count=${2:-63}
# Every client is opened and every figure read well within the 4 s that a worker lives.
if [ "$count" -lt 1 ] || [ "$count" -gt 255 ]; then
    echo "COUNT: 1 to 255" >&2
    exit 2
fi
ip link set lo up

# A memory control group for the daemon, if one can be made (cgroup v2, or v1's memory tree).
group=
if [ -e /sys/fs/cgroup/cgroup.controllers ]; then
    group=/sys/fs/cgroup/measure-workers-$$ usage=memory.current
else
    group=/sys/fs/cgroup/memory/measure-workers-$$ usage=memory.usage_in_bytes
fi
if ! mkdir "$group" 2>/dev/null || [ ! -e "$group/$usage" ]; then
    rmdir "$group" 2>/dev/null || true
    group=
fi
charged_kb() {
    if [ -n "$group" ]; then echo $(($(cat "$group/$usage") / 1024)); else echo 0; fi
}
kernel_stack_kb() {
    awk '$1 == "KernelStack:" { print $2 }' /proc/meminfo
}
name=$(basename "$binary" | cut -c1-15) # as the kernel keeps a process's name
daemon=
finish() {
    [ -z "$daemon" ] || kill "$daemon" 2>/dev/null || true
    # The workers end within their 4 s, once the daemon has gone; then the group can go.
    for _ in $(seq 60); do pgrep -x "$name" >/dev/null || break; sleep 0.1; done
    [ -z "$group" ] || rmdir "$group" 2>/dev/null || true
}
trap finish EXIT

# The daemon detaches: started from a shell inside the group, it stays there with its workers.
if [ -n "$group" ]; then
    sh -c 'echo $$ > "$1/cgroup.procs" && exec "$2"' sh "$group" "$binary"
else
    "$binary"
fi
for _ in $(seq 50); do ss -Hltn 'sport = :80' | grep -q . && break; sleep 0.1; done
daemon=$(pgrep -x -o "$name")
sleep 1 # at rest: the start-up pages handed back
rest_charged=$(charged_kb)
rest_stacks=$(kernel_stack_kb)
for _ in $(seq "$count"); do
    # shellcheck disable=SC2034 # each client stays open on a descriptor of its own
    exec {fd}<>/dev/tcp/127.0.0.1/80
done
for _ in $(seq 20); do
    [ "$(pgrep -P "$daemon" | wc -l)" -ge "$count" ] && break
    sleep 0.1
done
workers=$(pgrep -P "$daemon" | wc -l)
held_charged=$(charged_kb)
held_stacks=$(kernel_stack_kb)

# kB of FIELD for PID, from smaps_rollup or status.
kb() {
    awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/smaps_rollup" "/proc/$1/status"
}
report() {
    local label=$1 total_rss=0 total_pss=0 total_private=0 total_pte=0 n=0 pid
    shift
    for pid in "$@"; do
        total_rss=$((total_rss + $(kb "$pid" Rss)))
        total_pss=$((total_pss + $(kb "$pid" Pss)))
        total_private=$((total_private + $(kb "$pid" Private_Clean) + $(kb "$pid" Private_Dirty)))
        total_pte=$((total_pte + $(kb "$pid" VmPTE)))
        n=$((n + 1))
    done
    printf '%-26s Rss %5d kB  Pss %4d kB  private %3d kB  page tables %3d kB\n' \
        "$label" $((total_rss / n)) $((total_pss / n)) $((total_private / n)) $((total_pte / n))
}
report "daemon" "$daemon"
# shellcheck disable=SC2046
report "worker (mean of $workers)" $(pgrep -P "$daemon")
printf '%-26s %d kB each (KernelStack grew by %d kB)\n' "kernel stack" \
    $(((held_stacks - rest_stacks) / workers)) $((held_stacks - rest_stacks))
if [ -n "$group" ]; then
    printf '%-26s daemon at rest %d kB; with %d workers %d kB: %d kB a worker\n' \
        "memory control group" "$rest_charged" "$workers" "$held_charged" \
        $(((held_charged - rest_charged) / workers))
fi
