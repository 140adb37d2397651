#!/bin/bash
# Measures the memory of the daemon and of its workers, for choosing TasksMax= in the systemd
# unit: starts the daemon, holds COUNT silent clients open so that COUNT workers wait for them,
# and prints Rss, Pss, private pages and page tables from /proc/PID/smaps_rollup and status.
# Prints figures; asserts nothing. Run it in namespaces of its own, as root:
#   unshare --net --mount --pid --fork --mount-proc tests/install/measure_workers.sh \
#       build/release/quillgate 32
set -euo pipefail
binary=$1
count=${2:-32}
[ "$count" -le 60 ] || { echo "at most 60: a worker lives 4 s" >&2; exit 2; }
ip link set lo up
"$binary"
for _ in $(seq 50); do ss -Hltn 'sport = :80' | grep -q . && break; sleep 0.1; done
daemon=$(pgrep -x -o quillgate)
for _ in $(seq "$count"); do
    # shellcheck disable=SC2034 # each client stays open on a descriptor of its own
    exec {fd}<>/dev/tcp/127.0.0.1/80
done
for _ in $(seq 20); do
    [ "$(pgrep -P "$daemon" | wc -l)" -ge "$count" ] && break
    sleep 0.1
done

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
# shellcheck disable=SC2046
report "daemon" "$daemon"
# shellcheck disable=SC2046
report "worker (mean of $(pgrep -P "$daemon" | wc -l))" $(pgrep -P "$daemon")
kill "$daemon"
