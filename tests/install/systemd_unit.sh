#!/bin/bash
# The installed systemd unit, as systemd would read it (systemd is not booted here):
# - systemd-analyze verify finds nothing to say about it, in a throwaway root that holds the
#   installed files at their places (it checks that ExecStart's binary and the man page exist);
# - systemd-analyze security rates its exposure 2.0 or lower (printed);
# - every system call the daemon and its workers make, serving a client and failing to listen,
#   is one that its SystemCallFilter= lets through, and every socket family one that its
#   RestrictAddressFamilies= allows: the sandbox does not break the daemon.
# Usage: systemd_unit.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
enter_namespaces "$@"
shift
stage=$3/stage
unit_path=/usr/lib/systemd/system/quillgate.service
unit=$stage$unit_path
[ -f "$unit" ] || fail "no unit at $unit_path in the install"

root=$WORK/root
make_throwaway_root "$root"
copy_tree_into "$stage" "$root"

echo "== systemd-analyze verify"
report=$(chroot "$root" systemd-analyze verify "$unit_path" 2>&1) || fail "verify: $report"
[ -z "$report" ] || fail "verify has something to say: $report"
echo "ok: nothing to say"

echo "== systemd-analyze security"
security=$(systemd-analyze security --offline=true "$unit" 2>&1) || true
grep '✗' <<<"$security" || true
exposure=$(sed -n 's/.*Overall exposure level for quillgate\.service: \([0-9.]*\).*/\1/p' \
    <<<"$security")
[ -n "$exposure" ] || fail "no exposure level in: $security"
echo "exposure: $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure is above 2.0"
echo "ok: exposure $exposure <= 2.0"

echo "== the daemon's system calls against the unit's filter"
# Serving: the daemon, and a worker for one client.
strace -f -qq -o "$WORK/trace-serve" chroot "$root" /usr/sbin/quillgate 8443 &
strace_pid=$!
wait_listening || fail "the daemon does not listen under strace"
expect_redirect "http://127.0.0.1/a" "https://127.0.0.1:8443/a"
# Failing: a second daemon finds port 80 taken, logs it and ends.
strace -f -qq -o "$WORK/trace-fail" chroot "$root" /usr/sbin/quillgate
# Once its line has arrived, the trace holds the calls that sent it.
expect_logged "<11>quillgate: bind port 80: $(address_in_use "$root/usr/sbin/quillgate")"
# shellcheck disable=SC2046
kill $(pids_of_binary "$root/usr/sbin/quillgate")
wait "$strace_pid" || true

# Only the calls of the daemon and its processes count, from its execve on: those of chroot
# before it do not. The first pass over a trace finds the processes (who forked whom), the
# second prints their calls.
calls_of_daemon() {
    awk '
        FNR == NR {
            if ($0 ~ / execve\("\/usr\/sbin\/quillgate"/) root[$1] = 1
            if ($0 ~ /(clone3?|v?fork)(\(| resumed>).* = [0-9]+$/) parent[$NF] = $1
            next
        }
        {
            if ($0 ~ / execve\("\/usr\/sbin\/quillgate"/) started[$1] = 1
            if (($1 in root) && !($1 in started)) next
            pid = $1
            for (hops = 0; hops < 10 && !(pid in root) && (pid in parent); hops++) pid = parent[pid]
            if (!(pid in root)) next
            if (match($0, /^[0-9]+ +[a-z0-9_]+\(/)) {
                call = substr($0, RSTART, RLENGTH - 1)
                sub(/^[0-9]+ +/, "", call)
                print call
            }
        }' "$1" "$1"
}
used=$( (calls_of_daemon "$WORK/trace-serve"; calls_of_daemon "$WORK/trace-fail") | sort -u)
families=$(grep -ho 'socket(AF_[A-Z0-9]*' "$WORK/trace-serve" "$WORK/trace-fail" |
    sed 's/socket(//' | sort -u)
# The trace saw what matters: listening, a worker serving (its alarm is setitimer in musl), and
# the log.
for call in socket bind listen 'accept4\?' 'clone3\?\|v\?fork' 'alarm\|setitimer' 'recv\(from\)\?' \
    'send\(to\)\?' shutdown connect; do
    grep -qx "$call" <<<"$used" || fail "the trace lacks $call: $(tr '\n' ' ' <<<"$used")"
done
echo "system calls: $(tr '\n' ' ' <<<"$used")"
echo "socket families: $(tr '\n' ' ' <<<"$families")"

# Expands filter words (@groups, nested, and names) to system call names.
expand() {
    local word
    for word in "$@"; do
        # shellcheck disable=SC2046 # one word per name
        case $word in
        @*) expand $(systemd-analyze syscall-filter --no-pager "$word" |
            awk 'NR > 1 && $1 !~ /^#/ && NF { print $1 }') ;;
        *) echo "$word" ;;
        esac
    done
}
# shellcheck disable=SC2046 # one word per name
allowed=$(expand $(sed -n 's/^SystemCallFilter=\([^~]\)/\1/p' "$unit") | sort -u)
# shellcheck disable=SC2046
denied=$(expand $(sed -n 's/^SystemCallFilter=~//p' "$unit") | sort -u)
[ -n "$allowed" ] || fail "the unit lets no system call through"
for call in $used; do
    grep -qx "$call" <<<"$allowed" || fail "the unit's filter does not allow $call"
    ! grep -qx "$call" <<<"$denied" || fail "the unit's filter denies $call"
done
echo "ok: every call is allowed"
address_families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")
for family in $families; do
    grep -qw "$family" <<<"$address_families" ||
        fail "RestrictAddressFamilies=$address_families lacks $family"
done
echo "ok: every socket family is allowed"
