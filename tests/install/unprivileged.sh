#!/bin/bash
# The installed daemon needs no root, only CAP_NET_BIND_SERVICE, given as the systemd unit gives
# it (an ambient capability of an unprivileged user, the bounding set reduced to it, no new
# privileges) or as a file capability (setcap); without it, it cannot listen, and says so in the
# system log (the test's own). When its user may not fork more processes (the unit's TasksMax=
# cap), a connection is closed unanswered and the daemon goes on serving the next ones; nothing
# else is logged.
# Usage: unprivileged.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
enter_namespaces "$@"
shift
installed=$3/stage/usr/sbin/quillgate
# Users of no account on this machine, one for each case: a process limit counts them all.
users=(61731 61732 61733 61734)

# A copy that every user may run, on the tmpfs of this namespace.
binary=$WORK/bin/quillgate
mkdir -p "$WORK/bin"
cp "$installed" "$binary"
chmod 755 "$WORK" "$WORK/bin" "$binary"

# As USER with only CAP_NET_BIND_SERVICE, as the unit runs it.
as_service_user() {
    local user=$1
    shift
    setpriv --reuid="$user" --regid="$user" --clear-groups --no-new-privs \
        --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service \
        --bounding-set=-all,+net_bind_service "$@"
}

stop_all() {
    # shellcheck disable=SC2046
    kill $(pids_of_binary "$1") 2>/dev/null || true
    wait_not_listening || fail "the daemon did not end"
    for _ in $(seq 50); do [ -z "$(pids_of_binary "$1")" ] && return 0; sleep 0.1; done
    fail "processes of $1 are left"
}

echo "== ambient capability, as the systemd unit gives it"
as_service_user "${users[0]}" "$binary" 8443
wait_listening || fail "the unprivileged daemon does not listen"
expect_redirect "http://127.0.0.1/amb" "https://127.0.0.1:8443/amb"
daemon=$(pids_of_binary "$binary")
owner=$(awk '/^Uid:/ { print $2 }' "/proc/$daemon/status")
[ "$owner" = "${users[0]}" ] || fail "the daemon runs as uid $owner"
caps=$(awk '/^CapEff:/ { print $2 }' "/proc/$daemon/status")
[ "$caps" = 0000000000000400 ] || fail "the daemon holds capabilities $caps, not only net_bind_service"
echo "ok: runs as uid $owner holding only CAP_NET_BIND_SERVICE"
stop_all "$binary"

echo "== no capability: no listener"
setpriv --reuid="${users[1]}" --regid="${users[1]}" --clear-groups --no-new-privs \
    --inh-caps=-all --bounding-set=-all "$binary" 8443
for _ in $(seq 50); do [ -z "$(pids_of_binary "$binary")" ] && break; sleep 0.1; done
[ -z "$(pids_of_binary "$binary")" ] || fail "a daemon without the capability did not end"
! ss -Hltn 'sport = :80' | grep -q . || fail "a daemon without the capability listens"
expect_logged "<11>quillgate: bind port 80: Permission denied"
echo "ok: it ends without listening"

echo "== file capability (setcap)"
setcap cap_net_bind_service=+ep "$binary"
setpriv --reuid="${users[2]}" --regid="${users[2]}" --clear-groups "$binary" 8444
wait_listening || fail "the setcap daemon does not listen"
expect_redirect "http://127.0.0.1/file" "https://127.0.0.1:8444/file"
stop_all "$binary"
setcap -r "$binary"

echo "== process limit reached: the connection is closed unanswered, the daemon goes on"
# The daemon and two workers: RLIMIT_NPROC counts the user's processes, as TasksMax= counts
# the unit's.
as_service_user "${users[3]}" prlimit --nproc=3 "$binary" 8443
wait_listening || fail "the limited daemon does not listen"
daemon=$(pids_of_binary "$binary")
exec 5<>/dev/tcp/127.0.0.1/80 6<>/dev/tcp/127.0.0.1/80
for _ in $(seq 50); do
    [ "$(pids_of_binary "$binary" | wc -l)" -eq 3 ] && break
    sleep 0.1
done
[ "$(pids_of_binary "$binary" | wc -l)" -eq 3 ] || fail "two silent clients did not get workers"
status=0
answer=$(curl -sS --max-time 5 -o /dev/null -w '%{http_code}' http://127.0.0.1/full 2>&1) ||
    status=$?
echo "a client beyond the limit: curl exit $status: $answer"
case $status in
52 | 56) ;; # empty reply, or reset
*) fail "a client beyond the limit was not closed unanswered (curl exit $status: $answer)" ;;
esac
kill -0 "$daemon" || fail "the daemon is gone"
exec 5>&- 6>&-
for _ in $(seq 50); do
    [ "$(pids_of_binary "$binary" | wc -l)" -eq 1 ] && break
    sleep 0.1
done
expect_redirect "http://127.0.0.1/again" "https://127.0.0.1:8443/again"
stop_all "$binary"
expect_nothing_logged
