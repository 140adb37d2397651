#!/bin/bash
# The installed man page: mandoc finds nothing to warn about, and what it shows is what the
# installed daemon does: the exact response of its DESCRIPTION, and the curl run of its
# EXAMPLES, come back the same from the daemon.
# Usage: man_page.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
command -v mandoc >/dev/null || fail "mandoc is not installed (package mandoc)"
enter_namespaces "$@"
shift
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
