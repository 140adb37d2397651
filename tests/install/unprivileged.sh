#!/bin/bash
# The installed daemon needs no root, only CAP_NET_BIND_SERVICE, given as the systemd unit gives
# it (an ambient capability of an unprivileged user, the bounding set reduced to it, no new
# privileges) or as a file capability (setcap); without it, it cannot listen, and says so in the
# system log (the test's own). When its user may not fork more processes (the unit's TasksMax=
# cap), a connection is closed unanswered and the daemon goes on serving the next ones; nothing
# else is logged.
# The installed start helper, which the service scripts start the daemon through, run as root
# by a caller with supplementary groups: what it runs has the user's real, effective, saved and
# file system ids, no group besides the user's own (not even one that /etc/group gives the
# user), CAP_NET_BIND_SERVICE alone in its permitted, effective, inheritable, ambient and
# bounding sets, no new privileges, and RLIMIT_NPROC, soft and hard, as asked; the daemon it
# runs listens and answers. What it cannot do exactly it refuses, saying why on standard error,
# with a failing status, and runs nothing: an unknown user, one with root's uid, a cap that is
# no number or that it may not set, a caller that is not root, a bounding set without the
# capability, a program that is not there.
# Usage: unprivileged.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
enter_namespaces "$@"
shift
installed=$3/stage/usr/sbin/quillgate
helper=$3/stage/usr/libexec/quillgate/run-unprivileged
# Users of no account on this machine, one for each case: a process limit counts them all.
users=(61731 61732 61733 61734 61735)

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

echo "== the start helper"
# The helper's user, and a group of /etc/group that names it as a member.
add_namespace_user quillgate-helper "${users[4]}"
echo "quillgate-extra:x:61739:quillgate-helper" >>/etc/group
# The caller: root with supplementary groups.
as_caller() {
    setpriv --groups=4,27,61739 "$@"
}
status=$(as_caller "$helper" --nproc=5 quillgate-helper /bin/cat /proc/self/status \
    /proc/self/limits)
expected="Uid:|${users[4]} ${users[4]} ${users[4]} ${users[4]}
Gid:|${users[4]} ${users[4]} ${users[4]} ${users[4]}
Groups:|
CapInh:|0000000000000400
CapPrm:|0000000000000400
CapEff:|0000000000000400
CapBnd:|0000000000000400
CapAmb:|0000000000000400
NoNewPrivs:|1"
got=$(awk '$1 ~ /^(Uid|Gid|Groups|Cap...|NoNewPrivs):$/ { f = $1; $1 = ""; sub(/^ /, ""); print f "|" $0 }' \
    <<<"$status")
[ "$got" = "$expected" ] || fail "the helper's program runs with
$got
not
$expected"
limit=$(awk '/^Max processes/ { print $3, $4 }' <<<"$status")
[ "$limit" = "5 5" ] || fail "the helper's program has RLIMIT_NPROC $limit, not 5 5"
echo "ok: its program runs as ${users[4]}, no other group, CAP_NET_BIND_SERVICE alone," \
    "no new privileges, RLIMIT_NPROC 5"

as_caller "$helper" --nproc=8 quillgate-helper "$binary" 8445
wait_listening || fail "the daemon started by the helper does not listen"
expect_redirect "http://127.0.0.1/helper" "https://127.0.0.1:8445/helper"
expect_unprivileged "${users[4]}:${users[4]}" "$(pids_of_binary "$binary")"
stop_all "$binary"

# A user with root's uid, and one with root's gid alone, in this namespace's /etc alone.
echo "toor:x:0:0::/root:/bin/sh" >>/etc/passwd
echo "wheelie:x:${users[3]}:0::/nonexistent:/bin/sh" >>/etc/passwd
# Each case: what the helper is asked, and how the caller runs it (a command put before it);
# then what its message says.
refusals=(
    "an unknown user|nosuchuser $binary||there is no user nosuchuser in /etc/passwd"
    "a user with root's uid|toor $binary||toor has root's uid or gid"
    "a user with root's gid alone|wheelie $binary||wheelie has root's uid or gid"
    "a cap that is no number|--nproc=many quillgate-helper $binary||--nproc= takes a whole number"
    "a cap it may not set|--nproc=100 quillgate-helper $binary|prlimit --nproc=50:50 setpriv --inh-caps=-sys_resource --bounding-set=-sys_resource|cannot set RLIMIT_NPROC to 100: Operation not permitted"
    "a caller that is not root|quillgate-helper $binary|setpriv --reuid=${users[4]} --regid=${users[4]} --clear-groups|must be run as root"
    "a bounding set without the capability|quillgate-helper $binary|setpriv --bounding-set=-net_bind_service|CAP_NET_BIND_SERVICE is not in the bounding set"
    "a program that is not there|quillgate-helper $WORK/bin/nothing||cannot run $WORK/bin/nothing: No such file or directory"
)
for refusal in "${refusals[@]}"; do
    IFS='|' read -r name arguments caller words <<<"$refusal"
    status=0
    # shellcheck disable=SC2086 # each holds words, and no blank within one
    $caller "$helper" $arguments >"$WORK/out" 2>"$WORK/err" || status=$?
    [ "$status" -ne 0 ] || fail "$name: the helper did not refuse"
    [ ! -s "$WORK/out" ] || fail "$name: the helper wrote on standard output: $(cat "$WORK/out")"
    [[ $(cat "$WORK/err") == "run-unprivileged: "*"$words"* ]] ||
        fail "$name: the helper says '$(cat "$WORK/err")', not '$words'"
    [ -z "$(pids_of_binary "$binary")" ] || fail "$name: the daemon runs"
    ! ss -Hltn 'sport = :80' | grep -q . || fail "$name: something listens on port 80"
    echo "ok: $name: status $status, $(cat "$WORK/err")"
done
expect_nothing_logged
