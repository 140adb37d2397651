# How the daemon is found, started and stopped through /proc: the same text in the init script
# and in the OpenRC service script, and sourced by scripts/start-daemon and the install tests
# (dist/daemon_processes.sh). Needs DAEMON, the installed binary, and NAME, its file name;
# DAEMON_USER, when set, names the user that the daemon runs as.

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
# _quillgate (the Debian package makes it) when there is one, and nobody when there is not.
daemon_user() {
    if [ -n "${DAEMON_USER:-}" ]; then
        echo "$DAEMON_USER"
    elif id -u _quillgate >/dev/null 2>&1; then
        echo _quillgate
    else
        echo nobody
    fi
}

# Runs the daemon with the arguments given as the user of daemon_user, and waits until it
# listens, then prints its pid; says why on standard error and fails otherwise. Any user but
# root gets only CAP_NET_BIND_SERVICE, the one privilege the daemon needs, through util-linux's
# setpriv: its real, effective and saved ids are the user's, with no supplementary group, and
# no other capability is left even in its bounding set. Where that setpriv is missing (BusyBox's
# has no --reuid), nothing is started: the daemon never becomes root unless DAEMON_USER=root
# asks for it. The command returns at once, before the daemon listens, and a daemon that cannot
# listen logs why and ends; once no process of the binary but those from before is left,
# waiting longer is useless. One scan may miss the daemon while it detaches (the process it was
# going to read forked the next one, which the scan had listed too early to see, and ended):
# only two scans in a row that find none mean that it has ended.
launch_daemon() {
    user=$(daemon_user)
    if [ "$user" = root ]; then
        set -- "$DAEMON" "$@"
    else
        if ! uid=$(id -u "$user" 2>/dev/null) || ! gid=$(id -g "$user" 2>/dev/null); then
            echo "$NAME: not started: there is no user $user to run it as" >&2
            return 1
        fi
        if ! setpriv --help 2>&1 | grep -q -- --reuid; then
            echo "$NAME: not started: it runs as the user $user through util-linux's setpriv," \
                "which is missing here (BusyBox's setpriv cannot change the user). Install it:" \
                "apt-get install util-linux, apk add setpriv, opkg install setpriv." >&2
            return 1
        fi
        set -- setpriv --reuid="$uid" --regid="$gid" --clear-groups \
            --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service \
            --bounding-set=-all,+net_bind_service "$DAEMON" "$@"
    fi
    before=" $(binary_processes | tr '\n' ' ') "
    if ! "$@" >/dev/null; then
        echo "$NAME: not started: $1 failed (as the user $user)" >&2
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
    echo "$NAME did not start listening on port 80; the system log tells why" >&2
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
