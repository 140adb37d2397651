#!/usr/bin/env python3
"""End-to-end tests for quillgate, the daemon that answers every plain-HTTP
request on port 80 with a permanent redirect to the same host over HTTPS.

Each case starts the real binary inside network, mount and PID namespaces made
for that case alone, so it may bind port 80 on a loopback nobody else sees, and
whatever the daemon sends to /dev/log lands in a socket owned by this runner
instead of the machine's system log. What starts, finds and talks to the
daemon is the test harness's (tests/harness/); this file holds the cases.

    e2e.py --list
    e2e.py --binary PATH [--valgrind-binary PATH] [--emulator=WORD ...] CASE

By hand, with the test harness on Python's path (CTest sets it): PYTHONPATH=tests.

A binary built for another CPU runs under an emulator, given one word of its
command per --emulator, as CMake's CMAKE_CROSSCOMPILING_EMULATOR lists them:
    e2e.py --binary build/target-arm64/quillgate --emulator=qemu-aarch64 \
           --emulator=-L --emulator=/usr/aarch64-linux-gnu detach

Exit status: 0 passed, 1 failed, 2 usage error, 77 skipped.
"""

import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from stat import S_ISSOCK

from harness.checks import Failure, Skip, check, check_equal
from harness.client import HTTP_PORT, Client, Reply, check_redirect, redirect, request
from harness.daemon import (INVOKER_LIMIT, LISTEN_LIMIT, TCP_TIME_WAIT, WORKER_END_LIMIT,
                            Harness, c_library, holds_socket, listening_inodes, sanitized,
                            tcp_table, wait_for_listener)
from harness.namespaces import add_emulator_option, inside_namespaces, run_runner
from harness.processes import (REAPED, STOP_LIMIT, all_processes, background, children_of, cmdline,
                               describe_status, fd_targets, is_alive, proc_stat, run_tool,
                               status_field, tool, wait_until)
from harness.syslog import LOG_USER_ERR, STRERROR, SYSLOG_FRAMING

# Limits beyond the harness's own (harness.daemon, harness.client). The
# machine is shared and noisy, so anything timing-related is generous; none of
# them is a performance target.
CASE_LIMIT = 110           # below the CTest timeout, so a hang still reports
ALARM_WINDOW = (3.5, 6.5)  # when a worker that got no answer out must be gone
VALGRIND_LIMIT = 20.0

HEAD_LIMIT = 2047          # bytes of request head a worker reads at most


# ---------------------------------------------------------------- cases

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


@case
def detach(h):
    """The invoker returns 0 at once and leaves a daemon in a session of its
    own that it does not lead, with cwd / and fds 0-2 on /dev/null, that
    survives a hangup."""
    pid = h.start()
    stat = proc_stat(pid)
    check_equal(os.readlink(f"/proc/{pid}/cwd"), "/", "daemon's working directory")
    fds = fd_targets(pid)
    for fd in (0, 1, 2):
        check_equal(fds.get(fd), "/dev/null", f"daemon's fd {fd}")
    check(h.invoker_output not in fds.values(),
          f"daemon still holds the invoker's output file: {fds}")
    check(stat.session != os.getsid(0), "daemon is still in the invoker's session")
    check(stat.session != pid, "daemon is a session leader, so it could gain a terminal")
    # The session was made by the intermediate process, which has exited 0.
    leader = wait_until("the session leader to be reaped",
                        lambda: REAPED.get(stat.session), LISTEN_LIMIT)
    check_equal(describe_status(leader[1]), "exit 0", "intermediate process")
    outsiders = [p for p in all_processes()
                 if p.session == stat.session and p.state != "Z" and pid not in (p.pid, p.ppid)]
    check(not outsiders, f"other processes share the daemon's session: {outsiders}")
    check_equal(stat.ppid, os.getpid(), "daemon's parent (its starters must have exited)")

    os.kill(pid, signal.SIGHUP)
    check_redirect(request(b"GET /after-hup HTTP/1.1\r\n\r\n"),
                   b"https://localhost/after-hup", "request after SIGHUP")
    check(is_alive(pid), "daemon died of SIGHUP")


@case
def listener(h):
    """The daemon listens on IPv4 0.0.0.0:80 only, with a backlog of 16, and
    can be restarted at once while a closed connection sits in TIME-WAIT on
    port 80 (it binds with SO_REUSEADDR)."""
    pid = h.start()
    lines = run_tool([tool("ss"), "-Hltn", "sport = :80"]).splitlines()
    check(len(lines) == 1, f"expected one listening socket on port 80, ss shows {lines}")
    state, _recv_q, send_q, local = lines[0].split()[:4]
    check_equal((state, local), ("LISTEN", "0.0.0.0:80"), "listening socket")
    check_equal(send_q, "16", "listen backlog (ss Send-Q of a listener)")

    # The worker closes first, so the daemon's side of the connection ends
    # in TIME-WAIT, which blocks a plain bind of port 80.
    check_redirect(request(b"GET / HTTP/1.1\r\n\r\n"), b"https://localhost/", "first request")
    wait_until("a TIME-WAIT connection on port 80",
               lambda: any(port == HTTP_PORT and tcp_state == TCP_TIME_WAIT
                           for port, _, tcp_state, _ in tcp_table()), LISTEN_LIMIT)
    h.stop(pid)
    with h.daemon():
        check_redirect(request(b"GET /again HTTP/1.1\r\n\r\n"),
                       b"https://localhost/again", "request to the restarted daemon")


# Argument as given -> HTTPS port the redirects name. The argument is read
# like C atoi; anything outside 1..65535 means 443.
PORT_ARGUMENTS = [
    ((), 443),
    (("444",), 444),
    (("65535",), 65535),
    (("1",), 1),
    (("65536",), 443),
    (("0",), 443),
    (("-5",), 443),
    (("abc",), 443),
    (("",), 443),
    (("444xyz",), 444),
    ((" \t8443",), 8443),
    (("+444",), 444),
    (("444", "555"), 444),
]


@case
def port_argument(h):
    """The first argument picks the HTTPS port named in redirects; 443 is
    left out of the URL, any other port is written after the host."""
    problems = []
    for args, port in PORT_ARGUMENTS:
        authority = b"example.test" if port == 443 else b"example.test:%d" % port
        try:
            with h.daemon(args):
                reply = request(b"GET /p?q=1 HTTP/1.1\r\nHost: example.test:8080\r\n\r\n")
                check_redirect(reply, b"https://" + authority + b"/p?q=1", f"arguments {args}")
        except Failure as e:
            problems.append(str(e))
            h.kill_leftovers()
    check(not problems, "\n".join(problems))


# Request head -> Location. Each row is a rule for reading the host or the
# request target that a plausible mistake would break.
HEADS = [
    # An absolute target names the host, over the Host line, without its port.
    (b"GET http://other.example:8080/p/q?r=1 HTTP/1.1\r\nHost: h.example\r\n\r\n",
     b"https://other.example/p/q?r=1"),
    (b"GET HTTP://other.example HTTP/1.1\r\nHost: h.example\r\n\r\n",
     b"https://other.example/"),
    (b"GET http://shop.example/cart HTTP/1.0\r\n\r\n",
     b"https://shop.example/cart"),
    # Only a target longer than "http://" is taken as an absolute URL.
    (b"GET http:// HTTP/1.1\r\nHost: h.example\r\n\r\n",
     b"https://h.example/http://"),
    (b"OPTIONS * HTTP/1.1\r\n\r\n",
     b"https://localhost/*"),
    # The inserted "/" keeps "@evil.example" in the path, out of the authority.
    (b"GET @evil.example/x HTTP/1.1\r\nHost: good.example\r\n\r\n",
     b"https://good.example/@evil.example/x"),
    (b"GET /v6 HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n",
     b"https://[2001:db8::1]/v6"),
    # A Host value that is not a host names none.
    (b"GET /v6 HTTP/1.1\r\nHost: [2001:db8::1\r\n\r\n",
     b"https://localhost/v6"),
    (b"GET /u HTTP/1.1\r\nHost: user@evil.example\r\n\r\n",
     b"https://localhost/u"),
    (b"GET /p HTTP/1.1\r\nHost: 192.0.2.7:81\r\n\r\n",
     b"https://192.0.2.7/p"),
    (b"GET /p HTTP/1.1\r\nHost: :81\r\n\r\n",
     b"https://localhost/p"),
    (b"GET /p HTTP/1.1\r\nHost:\r\n\r\n",
     b"https://localhost/p"),
    (b"GET /p HTTP/1.1\r\nAccept: */*\r\n\r\n",
     b"https://localhost/p"),
    (b"GET /p HTTP/1.1\r\nhOsT:\t \tcase.example trailing\r\n\r\n",
     b"https://case.example/p"),
    # The header name must start a line.
    (b"GET /p HTTP/1.1\r\nX-Host: evil.example\r\nHost: good.example\r\n\r\n",
     b"https://good.example/p"),
    (b"GET /p HTTP/1.1\r\nHost: first.example\r\nHost: second.example\r\n\r\n",
     b"https://first.example/p"),
    (b"GET /p HTTP/1.1\nHost: lf.example\r\n\r\n",
     b"https://lf.example/p"),
    (b"GET /p HTTP/1.1\r\nHost: " + b"abcdefghij" * 30 + b"\r\n\r\n",
     b"https://" + (b"abcdefghij" * 30)[:255] + b"/p"),
    (b"GET /" + b"0123456789" * 110 + b" HTTP/1.1\r\nHost: h.example\r\n\r\n",
     b"https://h.example" + (b"/" + b"0123456789" * 110)[:1023]),
    # A tab does not end the request target; it is escaped, as is every byte that a URI may not
    # hold there, but not an escape the client sent.
    (b"GET /a\tb HTTP/1.1\r\nHost: h.example\r\n\r\n",
     b"https://h.example/a%09b"),
    (b"GET /a\x7fb/caf\xc3\xa9?q=a|b%7C HTTP/1.1\r\nHost: h.example\r\n\r\n",
     b"https://h.example/a%7Fb/caf%C3%A9?q=a%7Cb%7C"),
    (b"GET  HTTP/1.1\r\nHost: h.example\r\n\r\n",
     b"https://h.example/"),
    (b"NONSENSE\r\n\r\n",
     b"https://localhost/"),
    # The authority of an absolute target ends at "?" or "#" as well as "/".
    (b"GET http://shop.example?next=/cart HTTP/1.1\r\nHost: shop.example\r\n\r\n",
     b"https://shop.example/?next=/cart"),
    (b"GET http://h.example#top HTTP/1.1\r\nHost: h.example\r\n\r\n",
     b"https://h.example/#top"),
    # A blank line of bare line feeds ends the head too: the client keeps its side open and
    # must still get the answer, not the alarm's silence.
    (b"GET /lf HTTP/1.1\nHost: lf.example\n\n",
     b"https://lf.example/lf"),
    (b"GET /lfcrlf HTTP/1.1\nHost: lf.example\n\r\n",
     b"https://lf.example/lfcrlf"),
    (b"GET /crlflf HTTP/1.1\r\nHost: lf.example\r\n\n",
     b"https://lf.example/crlflf"),
]

# curl arguments -> "status redirect_url" as curl reports them.
CURL_REQUESTS = [
    (["-H", "Host: example.test:8080", "http://127.0.0.1/a/b?x=1&y=%20z"],
     "301 https://example.test/a/b?x=1&y=%20z"),
    (["http://localhost/"], "301 https://localhost/"),
    (["-H", "Host:", "http://127.0.0.1/no-host"], "301 https://localhost/no-host"),
    (["--http1.0", "http://127.0.0.1:80/old"], "301 https://127.0.0.1/old"),
]


@case
def curl_redirect(h):
    """A real HTTP client sees a 301 to the same host and target over HTTPS,
    and the raw answer is byte for byte the fixed response for a range of
    request heads."""
    problems = []
    with h.daemon():
        for args, expected in CURL_REQUESTS:
            got = run_tool([tool("curl"), "-sS", "-o", "/dev/null", "--max-time", "10",
                            "-w", "%{http_code} %{redirect_url}", *args])
            if got != expected:
                problems.append(f"curl {args}: expected {expected!r}, got {got!r}")
        for head, location in HEADS:
            reply = request(head)
            if reply.data != redirect(location) or reply.end != "eof":
                problems.append(f"head {head[:80]!r}: expected Location {location!r}, "
                                f"got {reply.data!r} ended by {reply.end}")
    check(not problems, "\n".join(problems))


@case
def segmented_head(h):
    """A head that arrives in pieces, with the blank line itself split, gets
    no answer until it is complete and then exactly one."""
    pieces = [b"GET /seg", b"mented?q=1 HTTP/1.1\r\nHo", b"st: seg.example\r\n", b"\r", b"\n"]
    with h.daemon(), Client() as client:
        client.send_in_pieces(pieces, pause=0.15)
        check_redirect(client.read_to_end(), b"https://seg.example/segmented?q=1",
                       "segmented request")


def head_cut_inside_host(total, host_chars_kept):
    """A head with no blank line in which byte HEAD_LIMIT falls inside the
    Host value, `host_chars_kept` characters after it starts."""
    host_start = HEAD_LIMIT - host_chars_kept
    start = b"GET /limit HTTP/1.1\r\nX-Pad: "
    padding = host_start - len(start) - len(b"\r\nHost: ")
    prefix = start + b"p" * padding + b"\r\nHost: "
    value = (b"abcdefghijklmnopqrstuvwxyz0123456789" * 10)[:total - len(prefix)]
    return prefix + value, value[:host_chars_kept]


@case
def head_limit(h):
    """A head with no blank line is read up to 2047 bytes and answered while
    the client still holds its side open; the Host value is cut exactly at
    byte 2047, even when the head comes in two reads."""
    head, host = head_cut_inside_host(total=2100, host_chars_kept=20)
    with h.daemon(), Client() as client:
        client.send_in_pieces([head[:1000], head[1000:]], pause=0.2)
        check_redirect(client.read_to_end(), b"https://" + host + b"/limit", "2100-byte head")


@case
def zero_byte(h):
    """A zero byte ends the text the daemon looks at, so a blank line after it
    does not count: the answer waits for the client to half-close or for 2047
    bytes, and uses only the text before the zero byte."""
    head = b"GET /pa\0th HTTP/1.1\r\nHost: after.example\r\n\r\n"
    with h.daemon():
        with Client() as client:
            client.send(head)
            client.expect_silence(1.0)
            client.half_close()
            check_redirect(client.read_to_end(), b"https://localhost/pa", "after half-close")
        with Client() as client:
            client.send(head + b"x" * (2100 - len(head)))
            check_redirect(client.read_to_end(), b"https://localhost/pa", "after 2047 bytes")


@case
def silent_client(h):
    """The 4 s alarm bounds a worker's whole life: a client that sends nothing
    or an unfinished head is cut off after about 4 s with zero bytes, and a
    worker draining a client that got its answer but never closes ends too."""
    results = {}

    def wait_out(name, data):
        with Client() as client:
            if data:
                client.send(data)
            results[name] = client.read_to_end(limit=10.0)

    with h.daemon() as daemon:
        threads = [threading.Thread(target=wait_out, args=args) for args in
                   (("silent", b""), ("unfinished head", b"GET /slow HTTP/1.1\r\nHost: slow.example\r\n"))]
        for thread in threads:
            thread.start()
        with Client() as lingering:
            lingering.send(b"GET /linger HTTP/1.1\r\n\r\n")
            check_redirect(lingering.read_to_end(), b"https://localhost/linger", "lingering client")
            worker = h.worker_for(lingering, daemon)
            wait_until("the lingering client's worker to end", lambda: not is_alive(worker), 10.0)
            lifetime = time.monotonic() - lingering.opened
        for thread in threads:
            thread.join(timeout=15)
    low, high = ALARM_WINDOW
    check(low <= lifetime <= high,
          f"worker of a client that never closes ended after {lifetime:.2f}s, not in {ALARM_WINDOW}")
    for name in ("silent", "unfinished head"):
        reply = results.get(name)
        check(reply is not None, f"{name} client did not finish")
        check_equal(reply.data, b"", f"{name} client: bytes received")
        check(reply.end in ("eof", "reset"), f"{name} client: connection still open after 10s")
        check(low <= reply.seconds <= high,
              f"{name} client cut off after {reply.seconds:.2f}s, not in {ALARM_WINDOW}")


@case
def half_closed_empty(h):
    """A client that half-closes without sending anything gets the default
    redirect."""
    with h.daemon():
        reply = request(b"", half_close=True)
    check_redirect(reply, b"https://localhost/", "empty request")


def cookie_head(size):
    lines = [b"GET /big HTTP/1.1\r\n", b"Host: big.example\r\n"]
    for i in range(10000):
        if sum(map(len, lines)) >= size:
            break
        lines.append(b"Cookie: c%03d=%s\r\n" % (i, b"v" * 50))
    return b"".join(lines) + b"\r\n"


@case
def large_head_clean_close(h):
    """After answering, the worker half-closes and drains what the client
    still sends, so a client with a 5 KB head, or one that sends more after
    the answer, sees the whole response and a clean end, never a reset, and
    the worker ends as soon as the client closes."""
    head = cookie_head(5 * 1024)
    with h.daemon() as daemon:
        check_redirect(request(head), b"https://big.example/big", "5 KB head in one send")

        with Client() as client:
            client.send(head)
            check_redirect(client.read_to_end(), b"https://big.example/big", "5 KB head")
            worker = h.worker_for(client, daemon)
            client.send(b"x" * 4096)
            time.sleep(0.3)
            after = client.read_to_end(limit=2.0)
            check_equal((after.data, after.end), (b"", "eof"),
                        "reading again after sending more following the answer")
        # Well before the alarm, which fires 4 s after the connection opened.
        wait_until("the worker to end after the client closed",
                   lambda: not is_alive(worker), 2.5)


@case
def many_clients(h):
    """About a hundred clients at once each get their own redirect, and the
    workers all go away afterwards without leaving zombies."""
    count = 100
    barrier = threading.Barrier(count, timeout=30)
    replies = {}

    def one_client(i):
        barrier.wait()
        try:
            replies[i] = request(b"GET /client/%d?n=%d HTTP/1.1\r\nHost: c%d.example\r\n\r\n" % (i, i, i))
        except OSError as e:
            replies[i] = e

    with h.daemon() as daemon:
        threads = [threading.Thread(target=one_client, args=(i,)) for i in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=40)
        wrong = []
        for i in range(count):
            expected = redirect(b"https://c%d.example/client/%d?n=%d" % (i, i, i))
            reply = replies.get(i)
            if not isinstance(reply, Reply) or reply.data != expected or reply.end != "eof":
                wrong.append(f"client {i}: {reply!r}")
        check(not wrong, f"{len(wrong)} of {count} clients got a wrong answer:\n" + "\n".join(wrong[:10]))
        try:
            wait_until("the daemon's workers to go away", lambda: not children_of(daemon), WORKER_END_LIMIT)
        except Failure:
            left = [(p.pid, p.state) for p in children_of(daemon)]
            raise Failure(f"daemon children left (pid, state): {left}") from None
        check(is_alive(daemon), "daemon died while serving")


def quillgate_exits(h):
    return [describe_status(status) for comm, status in REAPED.values() if comm == h.comm]


def start_doomed(h, prefix=(), limit=INVOKER_LIMIT):
    """Start with the listener doomed: the invoker still exits 0, the daemon
    exits 1, and nothing is left."""
    REAPED.clear()
    h.run_invoker(h.command(prefix=prefix), limit * h.slowdown)
    wait_until("the daemon to exit 1", lambda: "exit 1" in quillgate_exits(h),
               LISTEN_LIMIT * h.slowdown)
    wait_until("no quillgate process to be left", lambda: not h.live_daemons(), STOP_LIMIT)
    check_equal(sorted(quillgate_exits(h)), ["exit 0", "exit 1"],
                "exits of the intermediate process and the daemon")
    REAPED.clear()


def check_failed_start(h, prefix, failure, errno_name, limit=INVOKER_LIMIT):
    """start_doomed, and the daemon logs exactly "quillgate: `failure`: " and
    the text of `errno_name` in its C library."""
    libc = c_library(h.binary)
    start_doomed(h, prefix, limit)
    h.syslog.check_single_error(libc, f"quillgate: {failure}: {STRERROR[errno_name][libc]}")


@case
def port_taken(h):
    """With port 80 already in use, the daemon logs the bind error once at
    LOG_ERR and exits 1, while its invoker still reports success."""
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", HTTP_PORT))
        taken.listen(1)
        check_failed_start(h, (), "bind port 80", "EADDRINUSE")


# Failing system call -> the errno strace makes it return -> what the line
# names before the errno's text. Only the first call fails, so syslog can
# still open its own socket.
SETUP_ERRORS = [
    ("socket", "EMFILE", "socket"),
    ("bind", "EACCES", "bind port 80"),
    ("listen", "EADDRINUSE", "listen"),
]


@case
def setup_errors(h):
    """Each of the three ways opening the listener can fail is logged with
    its own message and the errno text, and the daemon exits 1."""
    strace = tool("strace")
    problems = []
    for call, errno_name, failure in SETUP_ERRORS:
        prefix = (strace, "-f", "-qq", "-o", os.path.join(h.scratch, f"strace.{call}"),
                  "-e", "trace=socket,bind,listen", "-e", f"inject={call}:error={errno_name}:when=1")
        try:
            # strace returns only when every process it traces has exited.
            check_failed_start(h, prefix, failure, errno_name, limit=10.0)
        except Failure as e:
            problems.append(f"{call}: {e}")
            h.kill_leftovers()
        REAPED.clear()
    check(not problems, "\n".join(problems))


JOURNALD = "/lib/systemd/systemd-journald"
JOURNAL_DIR = "/run/log/journal"
# A journal in memory only, and nothing passed on to other logs or read from
# the kernel: the case's journald touches nothing of the machine's.
JOURNALD_SETTINGS = """[Journal]
Storage=volatile
ForwardToSyslog=no
ForwardToKMsg=no
ForwardToConsole=no
ForwardToWall=no
ReadKMsg=no
Audit=no
"""


def journal_entries(*filters):
    """The entries of the case's journal that journalctl selects with
    `filters`, each a dict of its fields."""
    argv = [tool("journalctl"), "--directory", JOURNAL_DIR, "--output", "json", "--quiet",
            "--no-pager", *filters]
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    # With --grep, journalctl exits 1 when nothing matches.
    check(result.returncode == 0 or (result.returncode == 1 and not result.stdout),
          f"{argv} failed ({result.returncode}): {result.stderr.decode(errors='replace')}")
    return [json.loads(line) for line in result.stdout.splitlines() if line.strip()]


@case
def journald(h):
    """Where systemd-journald is the system log, `journalctl --grep
    '^quillgate: '` finds the one line the daemon logs when port 80 is taken,
    whatever its C library: the line is the entry's MESSAGE. The tag becomes
    SYSLOG_IDENTIFIER, "quillgate" from glibc but empty from musl, so
    `journalctl -t quillgate` finds the line only in a glibc build."""
    if not os.access(JOURNALD, os.X_OK):
        raise Skip(f"{JOURNALD} is not installed")
    if not os.path.exists("/etc/machine-id"):
        raise Skip("journald needs /etc/machine-id to name its journal")
    libc = c_library(h.binary)
    mount = tool("mount")
    # journald's sockets, journal and settings in a /run of the case's own,
    # and the machine's persistent journal out of its reach.
    run_tool([mount, "-t", "tmpfs", "-o", "mode=0755,size=64m", "quillgate-run", "/run"])
    if os.path.isdir("/var/log/journal"):
        run_tool([mount, "-t", "tmpfs", "-o", "size=1m", "quillgate-journal", "/var/log/journal"])
    os.makedirs("/run/systemd/journald.conf.d")
    with open("/run/systemd/journald.conf.d/quillgate-e2e.conf", "w") as f:
        f.write(JOURNALD_SETTINGS)
    os.unlink("/dev/log")
    os.symlink("/run/systemd/journal/dev-log", "/dev/log")

    log_path = os.path.join(h.scratch, "journald.log")
    with open(log_path, "wb") as log, background(
            [JOURNALD], env=dict(os.environ, SYSTEMD_LOG_TARGET="console"),
            stdout=log, stderr=subprocess.STDOUT) as journal:
        def journald_ready():
            check(journal.poll() is None, f"journald exited {journal.returncode}")
            return (os.path.exists("/dev/log") and S_ISSOCK(os.stat("/dev/log").st_mode)
                    and any(os.scandir(JOURNAL_DIR)))
        try:
            wait_until("journald to open /dev/log and its journal", journald_ready, 10.0)
            with socket.socket() as taken:
                taken.bind(("0.0.0.0", HTTP_PORT))
                taken.listen(1)
                start_doomed(h)
            found = wait_until("journalctl --grep '^quillgate: ' to find the line",
                               lambda: journal_entries("--grep", "^quillgate: "), 10.0)
            tagged = journal_entries("--identifier", "quillgate")
        except Failure as e:
            with open(log_path, errors="replace") as f:
                raise Failure(f"{e}\njournald's own output:\n{f.read()}") from None

    message = f"quillgate: bind port 80: {STRERROR['EADDRINUSE'][libc]}"
    fields = ("MESSAGE", "PRIORITY", "SYSLOG_FACILITY", "SYSLOG_IDENTIFIER")
    check_equal([tuple(entry.get(name) for name in fields) for entry in found],
                [(message, str(LOG_USER_ERR & 7), str(LOG_USER_ERR >> 3), SYSLOG_FRAMING[libc][0])],
                f"{', '.join(fields)} of what --grep '^quillgate: ' finds ({libc})")
    check_equal([entry.get("MESSAGE") for entry in tagged], [message] if libc == "glibc" else [],
                f"messages -t quillgate finds ({libc})")


@case
def fork_failure(h):
    """When a worker cannot be forked the daemon drops that connection, logs
    nothing and goes on serving the next one."""
    # An unprivileged daemon, so that RLIMIT_NPROC applies to its fork. The
    # limit counts processes of the uid machine-wide; the host's processes
    # are invisible here, so take a uid nothing on a normal machine uses.
    uid = random.randint(200000, 299999)
    with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", "w") as f:
        f.write("0")  # per network namespace: only ours
    as_user = (tool("setpriv"), f"--reuid={uid}", f"--regid={uid}", "--clear-groups")
    # Root here may lack CAP_SYS_RESOURCE, so it can neither change another
    # uid's limits nor raise a hard limit. The daemon therefore starts with a
    # hard limit that leaves room, and its soft limit is moved below and back
    # up by a process of its own uid, which needs no privilege.
    hard = 64

    def set_soft_nproc(pid, soft):
        run_tool([*as_user, tool("prlimit"), f"--pid={pid}", f"--nproc={soft}:{hard}"])

    prefix = (tool("prlimit"), f"--nproc={hard}:{hard}", *as_user)
    with h.daemon(prefix=prefix) as daemon:
        check_equal(status_field(daemon, "Uid")[0], str(uid), "daemon's uid")
        check_equal(int(status_field(daemon, "CapEff")[0], 16), 0, "daemon's capabilities")
        set_soft_nproc(daemon, 1)
        reply = request(b"GET /refused HTTP/1.1\r\n\r\n")
        check_equal(reply.data, b"", "bytes received while fork fails")
        check(reply.end in ("eof", "reset"), "connection left open while fork fails")
        check(is_alive(daemon), "daemon died when fork failed")

        set_soft_nproc(daemon, hard)
        check_redirect(request(b"GET /served HTTP/1.1\r\n\r\n"),
                       b"https://localhost/served", "request after fork works again")


@case
def follow_to_https(h):
    """curl following the redirect reaches the same path over HTTPS on 443
    (here an openssl test server with a throwaway certificate)."""
    site = os.path.join(h.scratch, "site")
    os.mkdir(site)
    text = "served over https\n"
    with open(os.path.join(site, "hello.txt"), "w") as f:
        f.write(text)
    key, cert = os.path.join(h.scratch, "key.pem"), os.path.join(h.scratch, "cert.pem")
    openssl = tool("openssl")
    run_tool([openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-days", "1", "-subj", "/CN=localhost", "-keyout", key, "-out", cert])
    server_log = open(os.path.join(h.scratch, "s_server.log"), "wb")
    with server_log, h.daemon(), background(
            [openssl, "s_server", "-quiet", "-WWW", "-accept", "443", "-cert", cert, "-key", key],
            cwd=site, stdout=server_log, stderr=server_log) as server:
        wait_for_listener(443, 10.0)
        check(server.poll() is None, "openssl s_server exited")
        got = run_tool([tool("curl"), "-sS", "-L", "-k", "--max-time", "10",
                        "-w", "%{url_effective}", "http://localhost/hello.txt"])
    check_equal(got, text + "https://localhost/hello.txt", "curl -L output and final URL")


@case
def valgrind_no_alloc(h):
    """The invoker, the intermediate process, the daemon and a worker that
    served a request never touch the heap, and valgrind finds no error in
    any of them."""
    h.require_native("valgrind cannot look into a program that qemu-user runs; it would check qemu")
    if not h.valgrind_binary:
        raise Skip("no --valgrind-binary given")
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        raise Skip("valgrind is not installed")
    binary = h.valgrind_binary
    logs = os.path.join(h.scratch, "vg")
    os.mkdir(logs)

    def under_valgrind(pid):
        # valgrind runs the program in its own process, named after the tool.
        args = cmdline(pid)
        return bool(args) and os.path.basename(args[0]).startswith("valgrind") and binary in args

    daemon = h.start(prefix=(valgrind, "--trace-children=yes", f"--log-file={logs}/vg.%p"),
                     binary=binary, matches=under_valgrind,
                     invoker_limit=VALGRIND_LIMIT, listen_limit=VALGRIND_LIMIT)
    with Client() as client:
        client.send(b"GET /vg HTTP/1.1\r\nHost: vg.example\r\n\r\n")
        check_redirect(client.read_to_end(limit=VALGRIND_LIMIT), b"https://vg.example/vg",
                       "request under valgrind")
        worker = h.worker_for(client, daemon)
    wait_until("the worker to end", lambda: not is_alive(worker), VALGRIND_LIMIT)
    os.kill(daemon, signal.SIGTERM)
    wait_until("the daemon to end", lambda: daemon in REAPED, VALGRIND_LIMIT)

    reports = {}
    for name in os.listdir(logs):
        with open(os.path.join(logs, name), errors="replace") as f:
            reports[int(name.split(".")[1])] = f.read()
    check(worker in reports, f"no valgrind log from the worker {worker}: {sorted(reports)}")
    check(daemon in reports, f"no valgrind log from the daemon {daemon}: {sorted(reports)}")
    check("Process terminating with default action of signal 15" in reports[daemon],
          f"daemon's log does not show it ended by SIGTERM:\n{reports[daemon]}")
    for pid, report in sorted(reports.items()):
        check("total heap usage: 0 allocs" in report,
              f"process {pid} used the heap:\n{report}")
        check("ERROR SUMMARY: 0 errors" in report,
              f"valgrind found errors in process {pid}:\n{report}")


@case
def jail(h):
    """Once it listens, the daemon is confined by a seccomp filter without new
    privileges, and a worker it forks inherits both; confined, it still
    answers."""
    h.require_native("qemu-user refuses seccomp filters, so the daemon goes on unconfined")
    if sanitized(h.binary):
        raise Skip("a sanitizer build runs without the jail: its runtime makes calls of its own "
                   "inside the calls it intercepts")
    with h.daemon() as daemon, Client() as client:
        worker = wait_until("a worker for the silent client",
                            lambda: children_of(daemon) and h.worker_for(client, daemon), LISTEN_LIMIT)
        for what, pid in (("daemon", daemon), ("worker", worker)):
            check_equal(status_field(pid, "Seccomp"), ["2"], f"{what}'s Seccomp (2: a filter)")
            check_equal(status_field(pid, "NoNewPrivs"), ["1"], f"{what}'s NoNewPrivs")
        client.send(b"GET /confined HTTP/1.1\r\nHost: jail.example\r\n\r\n")
        check_redirect(client.read_to_end(), b"https://jail.example/confined", "confined worker")


@case
def worker_holds_only_its_connection(h):
    """A worker holds its own connection and no other socket: not the
    listener, with which it could accept, and serve, other clients'
    connections."""
    with h.daemon() as daemon, Client() as client:
        worker = wait_until("a worker for the silent client",
                            lambda: children_of(daemon) and h.worker_for(client, daemon), LISTEN_LIMIT)
        listeners = listening_inodes(HTTP_PORT)
        check(holds_socket(daemon, listeners), "the daemon holds the listener")

        def sockets():
            return [t for t in fd_targets(worker).values() if t.startswith("socket:")]

        # The worker closes its copy of the listener first thing after the fork, which under
        # an emulator takes a moment: it is given until the limit to get there.
        try:
            wait_until("the worker to hold one socket", lambda: len(sockets()) == 1,
                       LISTEN_LIMIT * h.slowdown)
        except Failure:
            pass
        held = sockets()
        check_equal(len(held), 1, f"sockets the worker holds ({held})")
        check(not holds_socket(worker, listeners), "the worker holds the listener")


# ---------------------------------------------------------------- main

def run_inside(args):
    """The part that runs as pid 1 of the namespaces."""
    with inside_namespaces(CASE_LIMIT, "quillgate-e2e-") as (syslog, scratch):
        h = Harness(args.binary, args.valgrind_binary, syslog, scratch, args.emulator)
        CASES[args.case](h)
        left = syslog.take()
        check(not left, f"the daemon logged unexpectedly: {left!r}")


def add_e2e_options(parser):
    parser.add_argument("--valgrind-binary", help="a dynamically linked quillgate for valgrind")
    add_emulator_option(parser)


def main(argv):
    return run_runner(argv, __file__, __doc__, "case", CASES, run_inside,
                      add_arguments=add_e2e_options, executables=("binary", "valgrind_binary"))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
