# How the daemon is found, started and stopped through /proc: the same text in the init script
# and in the OpenRC service script, and sourced by scripts/start-daemon and the install tests
# (dist/daemon_processes.sh). Needs DAEMON, the installed binary, and NAME, its file name;
# DAEMON_USER, when set, names the user that the daemon runs as, and TASKS_MAX the cap on its
# processes.

# The cap on the daemon's processes, the daemon and its workers together, where the settings set
# no TASKS_MAX; the systemd unit's TasksMax= is this figure too, read from this line when the tree
# is configured (dist/CMakeLists.txt). A worker lives up to 4 s, and one held by a silent client is
# charged up to 73 KiB of memory, kernel memory included: a budget of 32 MiB for the daemon and
# its workers under a flood holds 442 of them, and 416 leaves room for kernels and CPUs whose
# processes cost more. When every slot is taken, the daemon's fork fails and a new connection is
# closed unanswered; the daemon goes on. bench/flood measures it, bench/results/choices.md keeps
# the figures.
tasks_max_default=416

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
# _quillgate (the Debian package makes it) when there is one, and nobody when there is not. The
# cap on the daemon's processes counts every process of that user (launch_daemon): exact for
# _quillgate, which nothing else uses, while with nobody the processes of other services that
# run as nobody take slots too, and with as many of them as the cap the daemon cannot start.
daemon_user() {
    if [ -n "${DAEMON_USER:-}" ]; then
        echo "$DAEMON_USER"
    elif id -u _quillgate >/dev/null 2>&1; then
        echo _quillgate
    else
        echo nobody
    fi
}

# Prints the path of a setpriv that can change the user (util-linux's), and fails when there is
# none. It is looked for, and run, by its path: a BusyBox sh may run its own setpriv applet for
# the bare name, whatever the PATH holds, and that one has no --reuid.
user_setpriv() {
    # shellcheck disable=SC2086 # the PATH's folders, one word each
    for dir in $(echo "$PATH" | tr ':' ' '); do
        if [ -x "$dir/setpriv" ] && "$dir/setpriv" --help 2>&1 | grep -q -- --reuid; then
            echo "$dir/setpriv"
            return 0
        fi
    done
    return 1
}

# Prints the cap on the daemon's processes: TASKS_MAX when it is set and not empty, the default
# otherwise. Says why on standard error and fails unless it is a whole number from 8 to 4194304
# (the most pids Linux has): starting takes a few processes that the cap counts too, the
# command and the process between the daemon's two forks and, in a control group, the script's.
tasks_max() {
    case ${TASKS_MAX:-$tasks_max_default} in
    '' | 0* | *[!0-9]* | ????????*) ;;
    *)
        if [ "${TASKS_MAX:-$tasks_max_default}" -ge 8 ] &&
            [ "${TASKS_MAX:-$tasks_max_default}" -le 4194304 ]; then
            echo "${TASKS_MAX:-$tasks_max_default}"
            return 0
        fi
        ;;
    esac
    echo "$NAME: not started: TASKS_MAX=$TASKS_MAX is not a whole number from 8 to 4194304" >&2
    return 1
}

# Sets RLIMIT_NPROC, both its soft and its hard limit, to $1 in this shell and so in what it
# runs, and fails when that did not take. Shells name it differently (ulimit -u in bash and
# BusyBox's sh, -p in dash), so /proc says whether it took.
limit_processes() {
    # shellcheck disable=SC3045 # not in POSIX, but in every shell that runs this script
    ulimit -u "$1" 2>/dev/null || ulimit -p "$1" 2>/dev/null
    [ "$(awk '$1 == "Max" && $2 == "processes" { print $3, $4 }' /proc/self/limits)" = "$1 $1" ]
}

# Runs the daemon with the arguments given as the user of daemon_user, and waits until it
# listens, then prints its pid; says why on standard error and fails otherwise. Any user but
# root gets only CAP_NET_BIND_SERVICE, the one privilege the daemon needs, through util-linux's
# setpriv: its real, effective and saved ids are the user's, with no supplementary group, and
# no other capability is left even in its bounding set. Where that setpriv is missing (BusyBox's
# has no --reuid), nothing is started: the daemon never becomes root unless DAEMON_USER=root
# asks for it.
#
# The daemon's processes are capped at tasks_max by RLIMIT_NPROC, which the kernel checks at each
# fork against the processes of the user: set before setpriv takes the user's ids, it holds the
# daemon, its start included (the command, the process between its two forks, the daemon: three
# at most), and its workers, to that many; a fork past it fails, and the daemon closes that
# connection unanswered. Root is never held to RLIMIT_NPROC: as root only a control group caps
# the daemon, which OpenRC can make (the OpenRC script); it then sets capped_by_group to yes, and
# RLIMIT_NPROC, which would count the processes of other services that share the user, is left
# alone. Without one, a daemon run as root has no cap, and this says so on standard error.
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
    else
        if ! uid=$(id -u "$user" 2>/dev/null) || ! gid=$(id -g "$user" 2>/dev/null); then
            echo "$NAME: not started: there is no user $user to run it as" >&2
            return 1
        fi
        if ! setpriv=$(user_setpriv); then
            echo "$NAME: not started: it runs as the user $user through util-linux's setpriv," \
                "which is missing here (BusyBox's setpriv cannot change the user). Install it:" \
                "apt-get install util-linux, apk add setpriv, opkg install setpriv." >&2
            return 1
        fi
        set -- "$setpriv" --reuid="$uid" --regid="$gid" --clear-groups \
            --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service \
            --bounding-set=-all,+net_bind_service "$DAEMON" "$@"
    fi
    before=" $(binary_processes | tr '\n' ' ') "
    if ! (
        if [ -n "$nproc" ] && ! limit_processes "$nproc"; then
            echo "$NAME: not started: cannot set RLIMIT_NPROC to $nproc" >&2
            exit 1
        fi
        exec "$@" >/dev/null
    ); then
        echo "$NAME: not started: $1 failed (as the user $user${nproc:+, whose processes may" \
            "number $nproc at most})" >&2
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
