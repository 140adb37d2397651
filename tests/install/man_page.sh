#!/bin/bash
# The installed man pages: mandoc finds nothing to warn about in either, and what they show is
# what the installed programs do:
# - quillgate(8): the exact response of its DESCRIPTION, and the curl run of its EXAMPLES, come
#   back the same from the daemon;
# - run-unprivileged(8): its synopsis is the helper's usage line; its grace is the helper's
#   (start/helper.h), and the stop timeouts it gives supervise-daemon and procd are longer;
#   supervise-daemon's settings are the OpenRC script's; its start by hand, run as shown, gives
#   a daemon of the user with the cap shown that redirects to the port shown, and its inittab
#   line's command supervises the daemon and ends with 0 by a TERM.
# Usage: man_page.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
command -v mandoc >/dev/null || fail "mandoc is not installed (package mandoc)"
enter_namespaces "$@"
shift
source_dir=$2
stage=$3/stage
page=$stage/usr/share/man/man8/quillgate.8.gz

echo "== mandoc -Tlint -Wwarning"
lint=$(mandoc -Tlint -Wwarning "$page" 2>&1) || fail "mandoc: $lint"
[ -z "$lint" ] || fail "mandoc warns: $lint"
echo "ok: no warnings"

rendered=$(mandoc -Tascii -Owidth=100 "$page" | sed 's/.\x08//g')
# The response shown after "with exactly:", up to the first blank line.
shown=$(awk '/with exactly:/ { on = 1; next } on && /^[[:space:]]*$/ { if (seen) exit; next }
    on { seen = 1; sub(/^[[:space:]]+/, ""); print }' <<<"$rendered")
[ -n "$shown" ] || fail "no response shown in the page"
# The example: the command's port, the URL and the line curl prints.
example_port=$(sed -n 's/^[[:space:]]*# quillgate \([0-9]*\)$/\1/p' <<<"$rendered")
example_url=$(sed -n 's/^[[:space:]]*\(http:\/\/[^[:space:]]*\)$/\1/p' <<<"$rendered")
example_out=$(sed -n 's/^[[:space:]]*\(301 https:.*\)$/\1/p' <<<"$rendered")
if [ -z "$example_port" ] || [ -z "$example_url" ] || [ -z "$example_out" ]; then
    fail "the example is incomplete: port '$example_port' url '$example_url' out '$example_out'"
fi

"$stage/usr/sbin/quillgate" "$example_port"
wait_listening || fail "the installed daemon does not listen"
host=${example_url#http://}
host=${host%%/*}
# The page's host, reached on this namespace's loopback.
got=$(curl -sS --max-time 5 --connect-to "$host:80:127.0.0.1:80" -o /dev/null \
    -w '%{http_code} %{redirect_url}' "$example_url")
[ "$got" = "$example_out" ] || fail "the example prints '$example_out'; the daemon gives '$got'"
echo "ok: example: $got"
# shellcheck disable=SC2046
kill $(pids_of_binary "$stage/usr/sbin/quillgate")
wait_not_listening || fail "the daemon did not end"

"$stage/usr/sbin/quillgate"
wait_listening || fail "the installed daemon does not listen"
# The request of the page's example; the daemon shuts its side down after the answer.
exec 5<>/dev/tcp/127.0.0.1/80
printf 'GET /login?next=1 HTTP/1.1\r\nHost: 192.0.2.7:80\r\n\r\n' >&5
answer=$(timeout 5 cat <&5 | tr -d '\r')
exec 5>&-
expected_answer=$(printf '%s\n' "$shown")
[ "$answer" = "$expected_answer" ] ||
    fail "the page shows:
$shown
the daemon answers:
$answer"
echo "ok: the response shown is the daemon's"
# shellcheck disable=SC2046
kill $(pids_of_binary "$stage/usr/sbin/quillgate")
wait_not_listening || fail "the daemon did not end"

echo "== run-unprivileged(8): mandoc -Tlint -Wwarning"
page=$stage/usr/share/man/man8/run-unprivileged.8.gz
helper=$stage/usr/libexec/quillgate/run-unprivileged
lint=$(mandoc -Tlint -Wwarning "$page" 2>&1) || fail "mandoc: $lint"
[ -z "$lint" ] || fail "mandoc warns: $lint"
echo "ok: no warnings"
rendered=$(mandoc -Tascii -Owidth=200 "$page" | sed 's/.\x08//g')

# The synopsis is the helper's own usage line, whose words are in capitals.
synopsis=$(awk '/^SYNOPSIS/ { getline; sub(/^[[:space:]]+/, ""); print; exit }' <<<"$rendered")
usage=$("$helper" 2>&1) && fail "the helper without arguments did not refuse"
usage=${usage#run-unprivileged: usage: }
normal() {
    tr '[:upper:]' '[:lower:]' | sed 's/ \.\.\./.../g'
}
[ "$(normal <<<"$synopsis")" = "$(normal <<<"$usage")" ] ||
    fail "the synopsis '$synopsis' is not the helper's usage '$usage'"
echo "ok: the synopsis is the helper's usage: $usage"

# The grace that the page states is the helper's, and the settings it gives a service manager
# leave more than that for a stop; supervise-daemon's are the OpenRC script's.
grace=$(sed -n 's/.*It waits \([0-9]*\) seconds at most.*/\1/p' <<<"$rendered")
[ -n "$grace" ] || fail "the page states no grace"
grep -q "supervise_grace_seconds = $grace;" "$source_dir/start/helper.h" ||
    fail "the page's grace of $grace s is not the helper's (start/helper.h)"
for setting in respawn_delay respawn_max respawn_period retry; do
    shown=$(sed -n "s/^[[:space:]]*$setting=\([^[:space:]]*\)$/\1/p" <<<"$rendered")
    grep -q "\"\${$setting:=$shown}\"" "$source_dir/dist/quillgate.openrc.in" ||
        fail "the page's $setting=$shown is not the OpenRC script's"
done
retry=$(sed -n 's/^[[:space:]]*retry=TERM\/\([0-9]*\)\/.*/\1/p' <<<"$rendered")
term_timeout=$(sed -n 's/^[[:space:]]*procd_set_param term_timeout \([0-9]*\)$/\1/p' <<<"$rendered")
if [ "${retry:-0}" -le "$grace" ] || [ "${term_timeout:-0}" -le "$grace" ]; then
    fail "supervise-daemon's retry ($retry s) or procd's term_timeout ($term_timeout s) is not" \
        "longer than the grace of $grace s"
fi
echo "ok: a grace of $grace s, as the helper has it; retry $retry s and term_timeout" \
    "$term_timeout s; supervise-daemon's settings are the OpenRC script's"

# The examples as shown, with the installed paths of the stage: the start by hand, and the
# inittab line's command. _quillgate with an id of this test's alone.
cp /etc/passwd "$WORK/passwd"
sed -i '/^_quillgate:/d' "$WORK/passwd"
echo "_quillgate:x:$CAP_UID:$CAP_UID::/nonexistent:/usr/sbin/nologin" >>"$WORK/passwd"
mount --bind "$WORK/passwd" /etc/passwd
staged() {
    sed "s|/usr/|$stage/usr/|g"
}
by_hand=$(sed -n 's/^[[:space:]]*# \(.*run-unprivileged --nproc=.*\)$/\1/p' <<<"$rendered" | staged)
[ -n "$by_hand" ] || fail "no example of a start by hand"
# shellcheck disable=SC2086 # the example's words
$by_hand
wait_listening || fail "the example started no daemon: $by_hand"
port=${by_hand##* }
nproc=$(sed 's/.*--nproc=\([0-9]*\).*/\1/' <<<"$by_hand")
expect_redirect "http://127.0.0.1/example" "https://127.0.0.1:$port/example"
daemon=$(pids_of_binary "$stage/usr/sbin/quillgate")
expect_unprivileged "$CAP_UID:$CAP_UID" "$daemon"
[ "$(awk '/^Max processes/ { print $3, $4 }' "/proc/$daemon/limits")" = "$nproc $nproc" ] ||
    fail "the example's daemon does not have RLIMIT_NPROC $nproc"
kill "$daemon"
wait_not_listening || fail "the example's daemon did not end"

inittab=$(sed -n 's/^[[:space:]]*::respawn:\(.*\)$/\1/p' <<<"$rendered" | staged)
[ -n "$inittab" ] || fail "no inittab line"
# shellcheck disable=SC2086 # the line's words
$inittab &
supervisor=$!
wait_listening || fail "the inittab line's command started no daemon: $inittab"
daemon=$(pids_of_binary "$stage/usr/sbin/quillgate")
[ "$(awk '{ sub(/^.*\) /, ""); print $2 }' "/proc/$daemon/stat")" = "$supervisor" ] ||
    fail "the inittab line's daemon is not the helper's child"
expect_redirect "http://127.0.0.1/inittab" "https://127.0.0.1/inittab"
kill -TERM "$supervisor"
status=0
wait "$supervisor" || status=$?
[ "$status" -eq 0 ] || fail "the inittab line's helper exited $status after a TERM"
[ -z "$(pids_of_binary "$stage/usr/sbin/quillgate")" ] || fail "the inittab line left a daemon"
echo "ok: the examples: $by_hand; and the inittab line, supervised, ended with 0 by a TERM"
