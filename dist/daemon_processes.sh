# How the daemon is found, started and stopped through /proc: the same text in the init script
# and in the OpenRC service script (dist/daemon_processes.sh). Needs DAEMON, the installed
# binary, and NAME, its file name.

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

# Runs the daemon with the arguments given and waits until it listens, then prints its pid.
# Fails when it does not listen: the command returns at once, before the daemon listens, and a
# daemon that cannot listen logs why and ends; once no process of the binary but those from
# before is left, waiting longer is useless. One scan may miss the daemon while it detaches
# (the process it was going to read forked the next one, which the scan had listed too early
# to see, and ended): only two scans in a row that find none mean that it has ended.
launch_daemon() {
    before=" $(binary_processes | tr '\n' ' ') "
    "$DAEMON" "$@" >/dev/null || return 1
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
