#!/bin/busybox sh
# The guest's /init, run by BusyBox's sh as pid 1 of a throwaway machine under qemu-system: the
# target CPU's own kernel, this initramfs and nothing else (no disk, no network device). It
# checks the daemon and its jail on that kernel, prints one line per check on the serial
# console, a summary line last, and powers the machine off. tests/guest/guest.py builds the
# initramfs and reads the console.
#
#   GUEST BEGIN <cpu>
#   GUEST PASS <check>
#   GUEST FAIL <check>: <why>
#   GUEST SUMMARY <cpu>: <n> passed, <m> failed
#
# What guest.py puts beside it: /usr/sbin/quillgate (the target's build as it ships), the
# configured init script in /etc/init.d/quillgate with the target's start helper where it names
# it, the static unit tests and the flood's client in /usr/lib/quillgate-guest, /etc/passwd and
# /etc/group with nobody, and the cases in /cases: request heads and the exact answers (from
# tests/e2e/e2e.py's tables), the port arguments as a shell file, the CPU's name, and, where the
# guest is run to measure a worker's cost, the cap to flood at (/cases/tasks-max). Nothing of
# util-linux: BusyBox and what we ship are all the service start needs.

/bin/busybox mkdir -p /proc /sys /dev /tmp /run /bin /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=0755 tmpfs /run
# Control groups, for what the daemon's processes are charged (the memory controller).
mount -t cgroup2 cgroup2 /sys/fs/cgroup 2>/dev/null &&
    echo +memory >/sys/fs/cgroup/cgroup.subtree_control 2>/dev/null
exec </dev/console >/dev/console 2>&1

DAEMON=/usr/sbin/quillgate
NAME=quillgate
UNIT_TESTS=/usr/lib/quillgate-guest/unit_tests
HOLD_CLIENTS=/usr/lib/quillgate-guest/hold_clients
CPU=$(cat /cases/cpu)
SERVICE_UID=65534
# CAP_NET_BIND_SERVICE, the one capability the service keeps.
NET_BIND_SERVICE=0x400

passed=0
failed=0
pass() {
    passed=$((passed + 1))
    echo "GUEST PASS $*"
}
fail() {
    failed=$((failed + 1))
    echo "GUEST FAIL $*"
}
# Runs a check, a shell function that returns 0 or prints why it failed; one line either way.
check() {
    name=$1
    shift
    if why=$("$@" 2>&1); then
        pass "$name"
    else
        fail "$name: $(echo "$why" | tr '\n' ' ')"
    fi
}

finish() {
    echo "GUEST SUMMARY $CPU: $passed passed, $failed failed"
    sync
    poweroff -f
    # A board that cannot power off: the kernel reboots on panic=-1, and qemu -no-reboot stops.
    exit 0
}

# Hundredths of a second since boot.
now() {
    read -r up _ </proc/uptime
    echo "${up%.*}${up#*.}"
}

nap() {
    sleep 0.1
}

# A line for the log alone, whatever a check's output goes to.
info() {
    echo "    $*" >/dev/console
}

CR=$(printf '\r')

# ---------------------------------------------------------------- the daemon, as the init script
# finds it (dist/daemon_processes.sh): the processes of the binary, and the one of them that
# holds the listener on 0.0.0.0:80.

binary_processes() {
    for dir in /proc/[0-9]*; do
        { read -r comm <"$dir/comm"; } 2>/dev/null || continue
        [ "$comm" = "$NAME" ] || continue
        { read -r stat <"$dir/stat"; } 2>/dev/null || continue
        state=${stat##*) }
        state=${state%% *}
        [ "$state" = Z ] || echo "${dir#/proc/}"
    done
}

listener_inode() {
    awk '$2 == "00000000:0050" && $4 == "0A" { print $10; exit }' /proc/net/tcp
}

# Whether process $1 holds socket inode $2.
holds_socket() {
    for fd in /proc/"$1"/fd/*; do
        [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$2]" ] && return 0
    done
    return 1
}

daemon_pid() {
    inode=$(listener_inode)
    [ -n "$inode" ] || return 1
    for pid in $(binary_processes); do
        if holds_socket "$pid" "$inode"; then
            echo "$pid"
            return 0
        fi
    done
    return 1
}

wait_for_daemon() {
    tries=0
    while [ "$tries" -lt 100 ]; do
        daemon_pid && return 0
        nap
        tries=$((tries + 1))
    done
    echo "no daemon listens on port 80 after 10 s"
    return 1
}

stop_all() {
    pids=$(binary_processes)
    [ -n "$pids" ] && kill $pids 2>/dev/null
    tries=0
    while [ -n "$(binary_processes)" ] && [ "$tries" -lt 100 ]; do
        nap
        tries=$((tries + 1))
    done
    pids=$(binary_processes)
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null
    # Port 80 must be free for the next daemon.
    tries=0
    while [ -n "$(listener_inode)" ] && [ "$tries" -lt 50 ]; do
        nap
        tries=$((tries + 1))
    done
}

# Started by hand, as root: the worst case for the jail.
start_as_root() {
    "$DAEMON" "$@" || {
        echo "$DAEMON $* exited $?"
        return 1
    }
    wait_for_daemon
}

# Started as a service, by the configured init script (dist/quillgate.init.in) as it ships: it
# starts the daemon through its start helper, unprivileged with CAP_NET_BIND_SERVICE alone and
# capped. guest.py puts the script in /etc/init.d/quillgate and the helper where it names it;
# the port, and the cap where one is given, go in the defaults file it reads (/cases/init-script:
# the daemon's path, that file's and the helper's, as the script names them). Without a cap the
# script works it out from the memory. The script's output is kept in /tmp/init-script.out.
# Usage: start_as_service HTTPS_PORT [TASKS_MAX]
start_as_service() {
    { read -r _ && read -r defaults; } </cases/init-script
    mkdir -p "${defaults%/*}"
    echo "HTTPS_PORT=$1${2:+
TASKS_MAX=$2}" >"$defaults"
    /etc/init.d/quillgate start >/tmp/init-script.out 2>&1 || {
        echo "/etc/init.d/quillgate start failed: $(cat /tmp/init-script.out)"
        return 1
    }
    wait_for_daemon
}

# A client that sends nothing and keeps its side open until release_client: its worker lives
# until the daemon's 4 s alarm. Its output goes to $1.
hold_client() {
    rm -f /tmp/hold
    mkfifo /tmp/hold
    nc 127.0.0.1 80 </tmp/hold >"$1" 2>&1 &
    client=$!
    sleep 30 >/tmp/hold 2>/dev/null &
    holder=$!
}
release_client() {
    kill "$holder" 2>/dev/null
    wait "$client" 2>/dev/null
    wait "$holder" 2>/dev/null
}

# A snapshot of process $1, taken at once (a worker lives 4 s at most, and a slow emulated
# machine takes a while to read it): its status in /tmp/snap.$1.status and the targets of its
# descriptors in /tmp/snap.$1.fds. Fails if the process was gone or a zombie (whose descriptors
# are all closed) by the end of it.
snapshot() {
    cat "/proc/$1/status" >"/tmp/snap.$1.status" 2>/dev/null || return 1
    for fd in /proc/"$1"/fd/*; do
        readlink "$fd"
    done >"/tmp/snap.$1.fds" 2>/dev/null
    grep -q '^State:[[:space:]]*[^Z]' "/proc/$1/status" 2>/dev/null &&
        grep -q '^State:[[:space:]]*[^Z]' "/tmp/snap.$1.status"
}

# The field $2 of the snapshot of process $1.
field() {
    awk -v field="$2:" '$1 == field { $1 = ""; sub(/^ /, ""); print; exit }' "/tmp/snap.$1.status"
}

# The pids of the children of process $1 (BusyBox here has no pgrep).
children_of() {
    if [ -r "/proc/$1/task/$1/children" ]; then
        tr ' ' '\n' <"/proc/$1/task/$1/children"
    else
        awk -v parent="$1" '{ sub(/^.*\) /, ""); if ($2 == parent) print FILENAME }' \
            /proc/[0-9]*/stat 2>/dev/null | cut -d/ -f3
    fi
}

# The newest live child of the daemon $1 and its snapshot, for a client held open meanwhile:
# tried again with a new client when the worker was gone before its snapshot was whole.
# A worker closes the listener first thing, just after its fork: one that still holds it (the
# listener's inode is $2) is read again until it has had the time to, within the same 4 s.
snapshot_worker() {
    holding=
    for attempt in 1 2 3; do
        hold_client /tmp/held
        tries=0
        while [ "$tries" -lt 40 ]; do
            worker=$(children_of "$1" | sort -n | tail -n 1)
            if [ -n "$worker" ] && snapshot "$worker"; then
                if ! grep -qx "socket:\[$2\]" "/tmp/snap.$worker.fds"; then
                    release_client
                    echo "$worker"
                    return 0
                fi
                holding=$worker
            fi
            nap
            tries=$((tries + 1))
        done
        release_client
    done
    if [ -n "$holding" ]; then
        echo "$holding"
        return 0
    fi
    echo "no live worker of daemon $1 could be read in three tries"
    return 1
}

# ---------------------------------------------------------------- checks

# The heads of e2e.py's table, each on a connection of its own through BusyBox's nc, which
# half-closes after the head; the answer must be exactly the expected bytes.
head_table() {
    problems=0
    count=0
    for request in /cases/heads/*.req; do
        expected=${request%.req}.exp
        count=$((count + 1))
        if ! nc 127.0.0.1 80 <"$request" >/tmp/got 2>/tmp/nc.err; then
            echo "$request: nc failed: $(cat /tmp/nc.err)"
            problems=$((problems + 1))
        elif ! cmp -s /tmp/got "$expected"; then
            echo "$request: expected $(od -c "$expected" | head -3), got $(od -c /tmp/got | head -3)"
            problems=$((problems + 1))
        fi
    done
    [ "$count" -gt 0 ] || echo "no heads in /cases/heads"
    [ "$count" -gt 0 ] && [ "$problems" -eq 0 ]
}

# A head that comes in pieces, each after a pause, is answered once, when it is whole.
segmented_head() {
    {
        for piece in /cases/segmented/*.piece; do
            cat "$piece"
            sleep 0.2
        done
    } | nc 127.0.0.1 80 >/tmp/got 2>&1
    cmp -s /tmp/got /cases/segmented/expected || {
        echo "got $(od -c /tmp/got | head -3)"
        return 1
    }
}

# A client that sends nothing and half-closes gets the default redirect.
half_closed_empty() {
    nc 127.0.0.1 80 </dev/null >/tmp/got 2>&1
    cmp -s /tmp/got /cases/half_closed_empty.exp || {
        echo "got $(od -c /tmp/got | head -3)"
        return 1
    }
}

# BusyBox's wget sees the 301 and the Location (then fails to follow it: nothing listens on 443).
wget_client() {
    wget -S -O /dev/null "http://127.0.0.1/wget?x=1" >/tmp/wget.out 2>&1
    grep -q '^  HTTP/1.1 301 Moved Permanently' /tmp/wget.out &&
        grep -q '^  Location: https://127.0.0.1/wget?x=1$' /tmp/wget.out || {
        cat /tmp/wget.out
        return 1
    }
}

# Sixteen clients at once each get their own answer.
parallel_clients() {
    i=0
    while [ "$i" -lt 16 ]; do
        printf 'GET /c/%d HTTP/1.1\r\nHost: c%d.example\r\n\r\n' "$i" "$i" |
            nc 127.0.0.1 80 >/tmp/parallel.$i 2>&1 &
        i=$((i + 1))
    done
    wait
    i=0
    problems=0
    while [ "$i" -lt 16 ]; do
        grep -q "^Location: https://c$i.example/c/$i$CR\$" /tmp/parallel.$i || {
            echo "client $i got: $(cat /tmp/parallel.$i)"
            problems=$((problems + 1))
        }
        i=$((i + 1))
    done
    [ "$problems" -eq 0 ]
}

# The port arguments of e2e.py's table: one daemon each, started by hand.
port_case() {
    expected=$1
    shift
    stop_all
    start_as_root "$@" >/dev/null || {
        echo "arguments [$*]: the daemon did not start"
        return 1
    }
    nc 127.0.0.1 80 </cases/ports/request >/tmp/got 2>&1
    cmp -s /tmp/got "$expected" || {
        echo "arguments [$*]: got $(od -c /tmp/got | head -3)"
        return 1
    }
}
# /cases/ports.sh calls port_case once per row, counting the rows that fail in $problems.
port_table() {
    problems=0
    # shellcheck source=/dev/null
    . /cases/ports.sh
    [ "$problems" -eq 0 ]
}

# A silent client is closed after about 4 s, with no byte sent.
silent_client() {
    started=$(now)
    hold_client /tmp/silent
    wait "$client" 2>/dev/null
    ended=$(now)
    kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null
    took=$((ended - started))
    [ -s /tmp/silent ] && {
        echo "the silent client received: $(od -c /tmp/silent | head -3)"
        return 1
    }
    [ "$took" -ge 350 ] && [ "$took" -le 650 ] || {
        echo "the silent client was closed after $took hundredths of a second, not 3.5 to 6.5 s"
        return 1
    }
}

# The daemon $1 and a live worker of it, for a client held open meanwhile: both jailed (Seccomp
# 2, NoNewPrivs 1), the worker without the listener, and (with $2 = service) both unprivileged,
# with no capability but CAP_NET_BIND_SERVICE.
jailed_processes() {
    daemon=$1
    how=$2
    inode=$(listener_inode)
    problems=0
    snapshot "$daemon" || {
        echo "daemon $daemon is gone"
        return 1
    }
    worker=$(snapshot_worker "$daemon" "$inode") || {
        echo "$worker"
        return 1
    }
    for who in "daemon $daemon" "worker $worker"; do
        pid=${who#* }
        seccomp=$(field "$pid" Seccomp)
        nnp=$(field "$pid" NoNewPrivs)
        [ "$seccomp" = 2 ] || {
            echo "$who: Seccomp is '$seccomp', not 2"
            problems=$((problems + 1))
        }
        [ "$nnp" = 1 ] || {
            echo "$who: NoNewPrivs is '$nnp', not 1"
            problems=$((problems + 1))
        }
        if [ "$how" = service ]; then
            for name in Uid Gid; do
                for id in $(field "$pid" $name); do
                    [ "$id" = "$SERVICE_UID" ] || {
                        echo "$who: $name $(field "$pid" $name), not all $SERVICE_UID"
                        problems=$((problems + 1))
                        break
                    }
                done
            done
            groups=$(field "$pid" Groups)
            [ -z "$groups" ] || {
                echo "$who: supplementary groups '$groups'"
                problems=$((problems + 1))
            }
            for name in CapEff CapPrm CapInh CapAmb CapBnd; do
                caps=$(field "$pid" $name)
                [ -n "$caps" ] && [ $((0x$caps & ~NET_BIND_SERVICE)) -eq 0 ] || {
                    echo "$who: $name '$caps' holds more than CAP_NET_BIND_SERVICE"
                    problems=$((problems + 1))
                }
            done
            info "$who: Uid $(field "$pid" Uid), Gid $(field "$pid" Gid)," \
                "CapEff $(field "$pid" CapEff), CapBnd $(field "$pid" CapBnd)"
        fi
    done
    # The listener is the daemon's, and no worker's; the worker holds its connection.
    if [ -z "$inode" ] || ! grep -qx "socket:\[$inode\]" "/tmp/snap.$daemon.fds"; then
        echo "daemon $daemon does not hold the listener (inode '$inode')"
        problems=$((problems + 1))
    elif grep -qx "socket:\[$inode\]" "/tmp/snap.$worker.fds"; then
        echo "worker $worker holds the listener socket:[$inode]"
        problems=$((problems + 1))
    elif ! grep -q '^socket:' "/tmp/snap.$worker.fds"; then
        echo "worker $worker holds no socket at all"
        problems=$((problems + 1))
    fi
    [ "$problems" -eq 0 ] || echo "worker's descriptors: $(tr '\n' ' ' <"/tmp/snap.$worker.fds")"
    [ "$problems" -eq 0 ]
}

# Confined, it still answers, with the port it was given.
answers() {
    nc 127.0.0.1 80 </cases/ports/request >/tmp/got 2>&1
    cmp -s /tmp/got "$1" || {
        echo "got $(od -c /tmp/got | head -3)"
        return 1
    }
}

root_daemon() {
    stop_all
    daemon=$(start_as_root) || {
        echo "$daemon"
        return 1
    }
    jailed_processes "$daemon" root && answers /cases/ports/443.exp
}

service_daemon() {
    stop_all
    daemon=$(start_as_service 8443) || {
        echo "$daemon"
        return 1
    }
    jailed_processes "$daemon" service && answers /cases/ports/8443.exp
}

# ---------------------------------------------------------------- supervised

# The processes of the binary, zombies included: this guest's init, a shell, reaps no orphan, so
# a process that outlived its parent is left here as a zombie.
binary_processes_and_zombies() {
    for dir in /proc/[0-9]*; do
        { read -r comm <"$dir/comm"; } 2>/dev/null && [ "$comm" = "$NAME" ] && echo "${dir#/proc/}"
    done
}

# The start helper's supervising mode, as a service manager runs it (the init script's helper,
# in the foreground as init's child): it adopts the daemon once it has detached, and when the
# daemon ends, on signal $2 to $1 (the daemon, or the helper, which passes it on) while a worker
# serves a held client, the helper reaps the daemon and the worker, and exits with $3; nothing
# of the daemon is left, not even a zombie for init.
# Usage: supervised_end daemon|helper SIGNAL STATUS
supervised_end() {
    stop_all
    { read -r _ && read -r _ && read -r helper; } </cases/init-script
    before=$(binary_processes_and_zombies | grep -c .)
    "$helper" --supervise --nproc=16 nobody "$DAEMON" 8443 &
    supervisor=$!
    daemon=$(wait_for_daemon) || {
        kill "$supervisor"
        echo "$daemon"
        return 1
    }
    read -r stat <"/proc/$daemon/stat"
    parent=${stat##*) } # state, parent, ...
    parent=${parent#* }
    parent=${parent%% *}
    [ "$parent" = "$supervisor" ] || {
        kill "$supervisor"
        echo "the daemon $daemon is the child of $parent, not of the helper $supervisor"
        return 1
    }
    hold_client /tmp/held
    tries=0
    while [ -z "$(children_of "$daemon")" ] && [ "$tries" -lt 50 ]; do
        nap
        tries=$((tries + 1))
    done
    worker=$(children_of "$daemon")
    target=$daemon
    [ "$1" = daemon ] || target=$supervisor
    kill -"$2" "$target"
    wait "$supervisor"
    status=$?
    release_client
    info "SIG$2 to the $1 ($target): the helper exited $status; the daemon's worker" \
        "${worker:-(none)} served a held client"
    [ -n "$worker" ] || {
        echo "no worker for the held client"
        return 1
    }
    [ "$status" = "$3" ] || {
        echo "the helper exited $status, not $3"
        return 1
    }
    after=$(binary_processes_and_zombies | grep -c .)
    [ "$after" -eq "$before" ] || {
        echo "processes of the daemon are left: $(binary_processes_and_zombies | tr '\n' ' ')" \
            "($before before)"
        return 1
    }
}

# ---------------------------------------------------------------- the cap and a flood
#
# Started by the init script with no TASKS_MAX, the daemon is capped for this machine's memory: a
# sixteenth of MemTotal, never more than 32 MiB, holds the daemon at rest and its workers at the
# script's figure of a worker's cost on this CPU. A flood of clients held by one process
# (hold_clients) must fill every slot and no more, take no more of the free memory than the budget
# holds beside the daemon at rest, and leave a client after it its redirect. What the workers take
# is what the machine's free memory fell, read by the shell's own read, which forks nothing: it also
# holds the clients' ends of the connections, which on a router are on other machines, so it is the
# most they can take. What their memory control group is charged, kernel memory included, as a
# service manager's group would be, is shown beside it: the daemon is moved into a group of its own
# once it listens, and every worker is forked there. guest.py --tasks-max floods at a cap given
# instead (/cases/tasks-max), to measure a worker's cost with many of them.

# The value of FIELD (MemTotal, MemFree) of /proc/meminfo, in KiB, into $kib.
read_meminfo() {
    kib=
    while read -r key value _; do
        if [ "$key" = "$1:" ]; then
            kib=$value
            return 0
        fi
    done </proc/meminfo
    return 1
}

# How many children the daemon $1 has now, into $workers: from the kernel's list of them, read
# without a fork, where the kernel has one (CONFIG_PROC_CHILDREN). The list ends with no newline,
# so read says it met the end, having read it.
count_workers() {
    if [ -r "/proc/$1/task/$1/children" ]; then
        kids=
        read -r kids <"/proc/$1/task/$1/children" 2>/dev/null
        # shellcheck disable=SC2086 # one word each
        set -- $kids
        workers=$#
    else
        workers=$(children_of "$1" | grep -c .)
    fi
    return 0
}

# The processes of the service user, nobody, that are neither the daemon $1 nor its workers, into
# $others: RLIMIT_NPROC counts them too. Here they are the zombies of the daemon's start (the
# process between its two forks), which this guest's init, a shell, does not reap.
count_others() {
    others=0
    for dir in /proc/[0-9]*; do
        { read -r stat <"$dir/stat" && uid=$(grep '^Uid:' "$dir/status"); } 2>/dev/null || continue
        set -- ${stat##*) } # state, parent, ...
        set -- "$2" $uid     # parent, "Uid:", real id, ...
        if [ "${dir#/proc/}" != "$daemon" ] && [ "$1" != "$daemon" ] && [ "$3" = "$SERVICE_UID" ]; then
            others=$((others + 1))
        fi
    done
}

# Whether hold_clients has said what came of its connections (its last line), read without a fork.
flood_done() {
    while read -r word _; do
        [ "$word" = opened ] && return 0
    done </tmp/flood.out
    return 1
}

# The daemon $1 in a memory control group of its own, into $group; fails where the kernel has
# no memory controller.
group_daemon() {
    group=/sys/fs/cgroup/quillgate-$1
    [ -e /sys/fs/cgroup/cgroup.subtree_control ] &&
        grep -qw memory /sys/fs/cgroup/cgroup.subtree_control && mkdir "$group" &&
        echo "$1" >"$group/cgroup.procs" || {
        echo "no memory control group for the daemon (CONFIG_MEMCG, cgroup2)"
        return 1
    }
}

# One flood of the daemon $1: COUNT clients of KIND (silent, or half a head each), opened one
# after another by hold_clients and held 3.5 s, while the daemon's workers and the free memory
# are read every 0.1 s. Sets most (the most workers seen at once), charged (the most that the
# daemon's group was charged above where it was, in KiB: memory.peak), fall (the most the free
# memory fell, in KiB, from where it was with hold_clients started and no connection yet) and
# the client's counts opened, held, closed and answered.
# Usage: flood DAEMON KIND COUNT
flood() {
    rm -f /tmp/go /tmp/flood.out
    mkfifo /tmp/go
    "$HOLD_CLIENTS" "$3" "$2" 3500 </tmp/go >/tmp/flood.out 2>&1 &
    hold=$!
    exec 7>/tmp/go
    tries=0
    until grep -q '^ready$' /tmp/flood.out 2>/dev/null || [ "$tries" -ge 100 ]; do
        nap
        tries=$((tries + 1))
    done
    read_meminfo MemFree
    before=$kib
    least=$kib
    most=0
    read -r at_rest <"$group/memory.current"
    echo go >&7
    exec 7>&-
    tries=0
    until flood_done || [ "$tries" -ge 300 ]; do
        tries=$((tries + 1))
        count_workers "$1"
        [ "$workers" -gt "$most" ] && most=$workers
        read_meminfo MemFree
        [ "$kib" -lt "$least" ] && least=$kib
        nap
    done
    wait "$hold"
    fall=$((before - least))
    read -r peak <"$group/memory.peak"
    charged=$(((peak - at_rest) / 1024))
    # shellcheck disable=SC2046 # one word each
    set -- $(tail -n 1 /tmp/flood.out)
    if [ "$1" != opened ] || [ "$#" -ne 8 ]; then
        echo "hold_clients said: $(cat /tmp/flood.out)"
        return 1
    fi
    opened=$2 held=$4 closed=$6 answered=$8
    # The workers end by their alarm within 4 s of the last connection.
    tries=0
    count_workers "$daemon"
    while [ "$workers" -gt 0 ] && [ "$tries" -lt 80 ]; do
        nap
        tries=$((tries + 1))
        count_workers "$daemon"
    done
}

# A flood of KIND at the cap of the running daemon ($daemon, $cap, $others set), which must fill
# every slot and go no further, answer none of its clients, close those past the cap, and take
# no more memory than the budget $budget (KiB) holds beside the daemon at rest. On a slow
# emulated CPU a worker may reach its alarm before the last client comes, and then the slots are
# not all taken at once: the flood comes again, three times at most.
# Usage: flood_at_cap KIND
flood_at_cap() {
    slots=$((cap - 1 - others))
    attempt=1
    while :; do
        flood "$daemon" "$1" $((slots + 8)) || return 1
        [ "$most" -lt "$slots" ] && [ "$attempt" -lt 3 ] || break
        info "$1 flood: $most of $slots slots taken at once: again"
        attempt=$((attempt + 1))
    done
    info "$1 flood of $((slots + 8)) clients: $most workers at most (cap $cap, $others other" \
        "processes of nobody), $held held, $closed closed, $answered answered; budget" \
        "${budget:-none} KiB"
    # What the workers took; guest.py divides it among them.
    echo "WORKER COST $CPU $1: $most workers, $charged KiB charged, $fall KiB of free memory" \
        "(both ends of the connections)" >/dev/console
    problems=
    [ "$most" -eq "$slots" ] ||
        problems="$problems $most workers at most, not the $slots slots of a cap of $cap;"
    [ "$answered" -eq 0 ] || problems="$problems $answered clients answered before their head;"
    [ "$closed" -ge 1 ] || problems="$problems no client past the cap was closed;"
    [ "$opened" -eq $((slots + 8)) ] || problems="$problems $opened of $((slots + 8)) opened;"
    # What the machine lost, the clients' ends included: a group is charged in batches of 64
    # pages, taken before they are used, which at a small machine's cap is a tenth of the budget.
    if [ -n "$budget" ] && [ $((fall + daemon_rest_kib)) -gt "$budget" ]; then
        problems="$problems the free memory fell $fall KiB, over the budget of $budget KiB less"
        problems="$problems the daemon's $daemon_rest_kib at rest;"
    fi
    [ -z "$problems" ] || {
        echo "$1 flood:$problems"
        return 1
    }
}

# The daemon started by the init script with no TASKS_MAX (or /cases/tasks-max), and its cap read
# back: the daemon's RLIMIT_NPROC is the cap that the script's start line names, worked out for
# this machine's MemTotal. Sets daemon, cap, budget (KiB; empty under a TASKS_MAX),
# daemon_rest_kib and others. Each check runs in a shell of its own, so each starts its own.
start_capped() {
    stop_all
    tasks_max=
    [ -e /cases/tasks-max ] && read -r tasks_max </cases/tasks-max
    daemon=$(start_as_service 443 "$tasks_max") || {
        echo "$daemon"
        return 1
    }
    started=$(grep started /tmp/init-script.out)
    info "$started"
    cap=$(awk '/^Max processes/ { print $3 }' "/proc/$daemon/limits")
    case $started in
    *"at most $cap processes,"*) ;;
    *)
        echo "the daemon's RLIMIT_NPROC is $cap; the init script said: $started"
        return 1
        ;;
    esac
    daemon_rest_kib=$(sed -n 's/^daemon_rest_kib=//p' /etc/init.d/quillgate)
    budget=
    if [ -z "$tasks_max" ]; then
        read_meminfo MemTotal
        budget=$((kib / 16))
        [ "$budget" -le 32768 ] || budget=32768
        case $started in
        *"for $((kib / 1024)) MiB of memory (MemTotal) at "*" KiB a worker)"*) ;;
        *)
            echo "MemTotal is $kib KiB; the init script said: $started"
            return 1
            ;;
        esac
    fi
    count_others
    group_daemon "$daemon"
}

# A flood of silent clients at the cap; then a client gets its redirect.
worker_cap() {
    start_capped && flood_at_cap silent && answers /cases/ports/443.exp
}

# The same with clients that each sent half a head: a worker then holds those bytes too, and the
# cap must hold for it as well.
worker_cap_half_head() {
    start_capped && flood_at_cap half && answers /cases/ports/443.exp
}

# The unit tests of the jail, on this kernel, with the sweep of every call not allowed. A test
# that skips (the kernel refused the filter) fails here: on the guest the jail must run.
jail_unit_tests() {
    grep -q '^Seccomp:' /proc/self/status || {
        echo "this kernel has no seccomp (no Seccomp line in /proc/self/status)"
        return 1
    }
    QUILLGATE_THROWAWAY_MACHINE=1 "$UNIT_TESTS" --gtest_color=no >/tmp/unit.out 2>&1
    status=$?
    problems=""
    [ "$status" -eq 0 ] || problems="$problems exit $status;"
    grep -q '^\[  PASSED  \] [0-9]* test' /tmp/unit.out || problems="$problems no PASSED summary;"
    grep -q '^\[  SKIPPED \]' /tmp/unit.out && problems="$problems tests skipped;"
    grep -q '^\[  FAILED  \]' /tmp/unit.out && problems="$problems tests failed;"
    grep -q '^\[       OK \] Jail\.' /tmp/unit.out || problems="$problems no Jail test passed;"
    if [ -n "$problems" ]; then
        sed 's/^/    unit_tests: /' /tmp/unit.out >/dev/console
        echo "$problems"
        return 1
    fi
    grep -E '^\[ +(OK|PASSED) +\]' /tmp/unit.out | grep -E 'Jail\.|PASSED' |
        sed 's/^/    unit_tests: /' >/dev/console
}

# The kernel's record of each process the jail killed (audit type 1326: the call's number, the
# process's name): none may be the daemon or a worker. The unit tests' children are killed on
# purpose, which shows that this kernel keeps such records at all; a kernel without
# CONFIG_AUDITSYSCALL (Debian's for Malta) keeps none, and then there is nothing to look at.
# /cases/audits says that this kernel has it: then no record at all fails.
no_jail_kills() {
    dmesg >/tmp/dmesg
    grep 'type=1326' /tmp/dmesg | grep 'comm="quillgate"' && return 1
    if grep -q 'type=1326' /tmp/dmesg; then
        info "the kernel recorded $(grep -c 'type=1326' /tmp/dmesg) seccomp kills (at a" \
            "limited rate), none of quillgate's; the first: $(grep -m 1 'type=1326' /tmp/dmesg)"
    elif [ -e /cases/audits ]; then
        echo "this kernel has CONFIG_AUDITSYSCALL, and its log holds no record of the kills"
        return 1
    else
        info "this kernel records no seccomp kills (no CONFIG_AUDITSYSCALL): nothing to look at"
    fi
}

# ---------------------------------------------------------------- run

echo "GUEST BEGIN $CPU $(uname -m) $(uname -r)"
ip link set lo up 2>/dev/null || ifconfig lo 127.0.0.1 up
check loopback sh -c 'ip addr show lo | grep -q "inet 127.0.0.1"'

if start_as_root >/dev/null; then
    check head_table head_table
    check segmented_head segmented_head
    check half_closed_empty half_closed_empty
    check wget_client wget_client
    check parallel_clients parallel_clients
    check silent_client silent_client
else
    fail "daemon: started as root, it does not listen"
fi
check port_table port_table
check jail_as_root root_daemon
check jail_as_service service_daemon
check supervised_daemon_killed supervised_end daemon KILL 137
check supervised_stop supervised_end helper TERM 0
check worker_cap worker_cap
check worker_cap_half_head worker_cap_half_head
stop_all
check jail_unit_tests jail_unit_tests
check no_jail_kills no_jail_kills
finish
