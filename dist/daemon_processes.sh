# How the daemon is found, started and stopped through /proc, and the cap on its processes: the
# same text in the init script and in the OpenRC service script, and sourced by
# scripts/start-daemon and the install tests (dist/daemon_processes.sh). Needs DAEMON, the
# installed binary; NAME, its file name; and RUN_UNPRIVILEGED, the start helper that runs it as
# an unprivileged user. DAEMON_USER, when set, names the user that the daemon runs as, and
# TASKS_MAX the cap on its processes.

# The cap on the daemon's processes, the daemon and its workers together, where the settings set
# no TASKS_MAX: worked out at each start from the memory the machine has (tasks_max). A worker
# lives up to 4 s; when every slot is taken, the daemon's fork fails and a new connection is
# closed unanswered, and the daemon goes on. bench/flood measures what a worker costs, and
# bench/results/choices.md keeps the figures.
#
# What a worker held by a silent client is charged, in KiB, kernel memory included: the most that
# one was charged on x86-64. A target whose toolchain file names its own figure
# (quillgate_worker_kib, cmake/toolchains/) gets this line rewritten in its configured scripts.
worker_kib=76
# What the daemon at rest is charged, in KiB.
daemon_rest_kib=512
# The budget of the daemon and its workers: a sixteenth of the memory, never more than 32 MiB.
budget_most_kib=32768
# The fewest and the most processes of the cap. The fewest is the smallest TASKS_MAX taken: starting
# takes a few processes that the cap counts too (the command, the process between the daemon's two
# forks and, in a control group, the script's own). The most, which the budget of 32 MiB sets for
# machines of 512 MiB and more (on all but RISC-V, whose workers cost more), is also the systemd
# unit's TasksMax=, read from this line when the tree is configured (dist/CMakeLists.txt): 32 MiB
# holds 1 + (32768 - 512) / 76 = 425 processes, and 416 leaves room for kernels and CPUs whose
# processes cost more.
tasks_max_least=8
tasks_max_most=416

# A short wait, in steps of 0.1 s where sleep takes fractions.
nap() {
    sleep 0.1 2>/dev/null || sleep 1
}

# Prints the pids of the processes running the installed binary: the daemon, its workers, and
# one that is starting. The name in comm is checked first, so that readlink runs only for them.
binary_processes() {
    for dir in /proc/[0-9]*; do
        { read -r comm <"$dir/comm"; } 2>/dev/null || continue
        [ "$comm" = "$NAME" ] || continue
        exe=$(readlink "$dir/exe" 2>/dev/null) || continue
        case $exe in
        "$DAEMON" | "$DAEMON (deleted)") echo "${dir#/proc/}" ;;
        esac
    done
}

# Prints the pid of the daemon, and fails when there is none: the process of the installed
# binary that holds the socket listening on 0.0.0.0:80 (state 0A in /proc/net/tcp).
daemon_pid() {
    inode=$(awk '$2 == "00000000:0050" && $4 == "0A" { print $10; exit }' /proc/net/tcp \
        2>/dev/null)
    [ -n "$inode" ] || return 1
    for pid in $(binary_processes); do
        for fd in /proc/"$pid"/fd/*; do
            if [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ]; then
                echo "$pid"
                return 0
            fi
        done
    done
    return 1
}

# Prints the user that the daemon runs as: DAEMON_USER when it is set; otherwise the system user
# _quillgate (the Debian package makes it) when /etc/passwd has it, where the start helper looks
# users up, and nobody when it has not. The cap on the daemon's processes counts every process
# of that user (launch_daemon): exact for _quillgate, which nothing else uses, while with nobody
# the processes of other services that run as nobody take slots too, and with as many of them as
# the cap the daemon cannot start.
daemon_user() {
    if [ -n "${DAEMON_USER:-}" ]; then
        echo "$DAEMON_USER"
    elif grep -q '^_quillgate:' /etc/passwd 2>/dev/null; then
        echo _quillgate
    else
        echo nobody
    fi
}

# Prints the memory that the daemon and its workers may take, in KiB, and where that figure
# comes from: MemTotal, the machine's memory less what the kernel keeps for itself
# (/proc/meminfo); or, where it is less, the memory limit of the control group that this shell
# runs in, or of a group above it, which limits it too: cgroup v2's memory.max, v1's
# memory.limit_in_bytes (a container sees the host's MemTotal, and its limit there). The
# hierarchies are looked for where systemd, OpenRC, OpenWrt and container engines mount them:
# /sys/fs/cgroup (v2), /sys/fs/cgroup/unified (v2 beside v1), /sys/fs/cgroup/memory (v1).
# Prints "KIB MemTotal" or "KIB FILE", FILE the group's; fails when /proc/meminfo has no
# MemTotal. awk does the arithmetic: a limit in bytes may be past what a 32-bit shell counts.
machine_memory() {
    awk '
    # Takes the limit in FILE, in bytes ("max": none), where it is less than the least so far.
    function take(file,    value) {
        if ((getline value <file) > 0 && value ~ /^[0-9]+$/ && int(value / 1024) < least) {
            least = int(value / 1024)
            from = file
        }
        close(file)
    }
    # The group PATH ("" for the root) and each group above it, in the hierarchy mounted at
    # each of MOUNTS.
    function along(path, mounts, name,    count, mount, i) {
        count = split(mounts, mount, " ")
        while (1) {
            for (i = 1; i <= count; i++) {
                take(mount[i] path "/" name)
            }
            if (path == "") {
                return
            }
            sub(/\/[^\/]*$/, "", path)
        }
    }
    BEGIN {
        while ((getline line <"/proc/meminfo") > 0) {
            if (split(line, field, " ") >= 2 && field[1] == "MemTotal:") {
                least = field[2] + 0
                from = "MemTotal"
            }
        }
        if (from == "") {
            exit 1
        }
        # A line of /proc/self/cgroup: the hierarchy, its controllers, the group (whose path
        # may hold colons). cgroup v2 is hierarchy 0, with no controllers named.
        while ((getline line <"/proc/self/cgroup") > 0) {
            split(line, field, ":")
            path = substr(line, length(field[1]) + length(field[2]) + 3)
            if (path == "/") {
                path = ""
            }
            if (field[1] == "0" && field[2] == "") {
                along(path, "/sys/fs/cgroup /sys/fs/cgroup/unified", "memory.max")
            } else if (("," field[2] ",") ~ /,memory,/) {
                along(path, "/sys/fs/cgroup/memory", "memory.limit_in_bytes")
            }
        }
        printf "%.0f %s\n", least, from
    }'
}

# Prints the default cap on the daemon's processes for KIB of memory: as many processes as the
# budget holds, the daemon at rest and then workers, kept between tasks_max_least and
# tasks_max_most.
memory_cap() {
    budget=$(($1 / 16))
    [ "$budget" -le "$budget_most_kib" ] || budget=$budget_most_kib
    cap=$((1 + (budget - daemon_rest_kib) / worker_kib))
    [ "$cap" -ge "$tasks_max_least" ] || cap=$tasks_max_least
    [ "$cap" -le "$tasks_max_most" ] || cap=$tasks_max_most
    echo "$cap"
}

# Prints the cap on the daemon's processes: TASKS_MAX when it is set and not empty, and
# otherwise the cap for the memory the machine has (memory_cap of machine_memory). Says why on
# standard error and fails unless TASKS_MAX is a whole number from 8 to 4194304 (the most pids
# Linux has), or when the memory cannot be read.
tasks_max() {
    if [ -z "${TASKS_MAX:-}" ]; then
        if ! memory=$(machine_memory); then
            echo "$NAME: not started: /proc/meminfo has no MemTotal to work out the cap on its" \
                "processes from; set TASKS_MAX" >&2
            return 1
        fi
        memory_cap "${memory%% *}"
        return 0
    fi
    case $TASKS_MAX in
    0* | *[!0-9]* | ????????*) ;;
    *)
        if [ "$TASKS_MAX" -ge "$tasks_max_least" ] && [ "$TASKS_MAX" -le 4194304 ]; then
            echo "$TASKS_MAX"
            return 0
        fi
        ;;
    esac
    echo "$NAME: not started: TASKS_MAX=$TASKS_MAX is not a whole number from" \
        "$tasks_max_least to 4194304" >&2
    return 1
}

# Prints where the cap of tasks_max comes from, in the words of the line that says the daemon
# started: "as TASKS_MAX sets", or "for 61 MiB of memory (MemTotal) at 76 KiB a worker", the
# memory named by where machine_memory read it.
tasks_max_origin() {
    if [ -n "${TASKS_MAX:-}" ]; then
        echo "as TASKS_MAX sets"
    elif memory=$(machine_memory); then
        echo "for $((${memory%% *} / 1024)) MiB of memory (${memory#* }) at $worker_kib KiB" \
            "a worker"
    fi
}

# Runs the daemon with the arguments given as the user of daemon_user, and waits until it
# listens, then prints its pid; says why on standard error and fails otherwise. Any user but
# root gets only CAP_NET_BIND_SERVICE, the one privilege the daemon needs, through the start
# helper RUN_UNPRIVILEGED, a static program shipped beside the daemon: its real, effective and
# saved ids are the user's, with no supplementary group, no other capability is left even in
# its bounding set, and it can gain none (no_new_privs). The helper refuses, and says why, what
# it cannot do exactly (a user missing from /etc/passwd, one with root's ids, a cap it cannot
# set): the daemon never becomes root unless DAEMON_USER=root asks for it.
#
# The daemon's processes are capped at tasks_max by RLIMIT_NPROC, which the kernel checks at each
# fork against the processes of the user: the helper sets it, soft and hard, before it takes the
# user's ids, so that it holds the daemon, its start included (the helper, the process between
# the daemon's two forks, the daemon: three at most), and its workers, to that many; a fork past
# it fails, and the daemon closes that connection unanswered. Root is never held to
# RLIMIT_NPROC: as root only a control group caps the daemon, which OpenRC can make (the OpenRC
# script); it then sets capped_by_group to yes, and RLIMIT_NPROC, which would count the
# processes of other services that share the user, is left alone. Without one, a daemon run as
# root has no cap, and this says so on standard error.
#
# The command returns at once, before the daemon listens, and a daemon that cannot listen logs
# why and ends; once no process of the binary but those from before is left, waiting longer is
# useless. One scan may miss the daemon while it detaches (the process it was going to read
# forked the next one, which the scan had listed too early to see, and ended): only two scans in
# a row that find none mean that it has ended.
launch_daemon() {
    user=$(daemon_user)
    cap=$(tasks_max) || return 1
    nproc=$cap
    if [ "${capped_by_group:-}" = yes ]; then
        nproc=
    elif [ "$user" = root ]; then
        nproc=
        echo "$NAME: runs as root, whom RLIMIT_NPROC does not hold: nothing caps its processes" >&2
    fi
    if [ "$user" = root ]; then
        set -- "$DAEMON" "$@"
    elif [ -x "$RUN_UNPRIVILEGED" ]; then
        set -- "$RUN_UNPRIVILEGED" ${nproc:+"--nproc=$nproc"} "$user" "$DAEMON" "$@"
    else
        echo "$NAME: not started: its start helper $RUN_UNPRIVILEGED is missing; install" \
            "$NAME again" >&2
        return 1
    fi
    before=" $(binary_processes | tr '\n' ' ') "
    # What the helper cannot do, it says on standard error, which is left to the caller.
    if ! (exec "$@" >/dev/null); then
        limit=${nproc:+", whose processes may number $nproc at most"}
        echo "$NAME: not started: $1 failed (as the user $user$limit)" >&2
        return 1
    fi
    tries=0
    missed=0
    while [ "$tries" -lt 50 ]; do
        if pid=$(daemon_pid); then
            echo "$pid"
            return 0
        fi
        new=
        for pid in $(binary_processes); do
            case $before in *" $pid "*) ;; *) new=$pid ;; esac
        done
        if [ -n "$new" ]; then
            missed=0
        else
            missed=$((missed + 1))
            [ "$missed" -lt 2 ] || break
        fi
        nap
        tries=$((tries + 1))
    done
    if [ -n "$nproc" ]; then
        # A fork that RLIMIT_NPROC refuses leaves no trace in the log.
        echo "$NAME did not start listening on port 80; the system log tells why, and where it" \
            "says nothing, the user $user may have had the $nproc processes that the cap allows" >&2
    else
        echo "$NAME did not start listening on port 80; the system log tells why" >&2
    fi
    return 1
}

# Ends every process of the binary, the daemon and its workers, however it was started. The
# daemon may fork a worker between a scan and the signal: scans again until none is left, and
# after about 5 s ends what remains with SIGKILL. Fails if some are still left after 6 s.
end_binary_processes() {
    tries=0
    while [ "$tries" -lt 60 ]; do
        pids=$(binary_processes)
        [ -n "$pids" ] || return 0
        if [ "$tries" -lt 50 ]; then
            # shellcheck disable=SC2086
            kill -TERM $pids 2>/dev/null
        else
            # shellcheck disable=SC2086
            kill -KILL $pids 2>/dev/null
        fi
        nap
        tries=$((tries + 1))
    done
    return 1
}
