#!/usr/bin/env python3
"""Real clients following quillgate's redirect from http:// to https://.

Each client (headless Chromium, curl, wget, Python's urllib, Node.js's fetch
and its http module) runs inside network, mount and PID namespaces made for
it alone, together with the real daemon on port 80 and an HTTPS service on
443 and 8443 (IPv4 and ::1) whose certificate is made at run time. For every
address of a table the client starts at http://...:80 and must end on the
same host, path and query over HTTPS (or, where a client's own way of writing
its request makes the daemon name another host, on that one: Client.differs),
and:

- the HTTPS service received exactly one request: GET, that target, that
  Host, on that port;
- the page the client ended on names that request, and the URL the client
  reports is the expected https:// one;
- tcpdump on the namespace's loopback shows that port 80 got exactly one
  request (the method and target the client meant), sent back exactly the
  daemon's response on it and nothing else, closed with a FIN, and never
  sent a reset.

The namespace, /dev/log capture, daemon, HTTPS service and port-80 capture
come from the test harness (tests/harness/), which acme.py, next to this
file, uses too for ACME's HTTP-01 check.

    clients.py --list
    clients.py --binary PATH CLIENT

By hand, with the test harness on Python's path (CTest sets it): PYTHONPATH=tests.

Exit status: 0 passed, 1 failed, 2 usage error, 77 skipped (the client or a
tool cannot be had here, or namespaces cannot be made).
"""

import dataclasses
import html
import json
import os
import re
import sys
import time
import urllib.parse

from harness.capture import Capture, describe_port_80
from harness.checks import Failure, check
from harness.client import check_redirect, redirect, request
from harness.daemon import Harness, wait_for_listener
from harness.https import (COMMON_TOOLS, HOST_NAME, HTTPS_PORTS, PRIME_PATH, RECEIVED_TEXT,
                           URL_TEXT, Context, HttpsService, Received, make_certificate,
                           private_files, run_client, text_of)
from harness.namespaces import inside_namespaces, run_runner
from harness.packages import ensure_installed
from harness.processes import tool

HERE = os.path.dirname(os.path.abspath(__file__))

CASE_LIMIT = 570         # below the CTest timeout, so a hang still reports
DAEMON_START_LIMIT = 15.0

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--ignore-certificate-errors",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--disable-quic", "--no-first-run"]


# ---------------------------------------------------------------- the table

@dataclasses.dataclass
class Row:
    name: str
    https_url: str           # where the client must end
    target: str              # what the HTTPS service must receive
    host: str                # the Host header it must receive
    start: str = None        # the http:// address the client starts at
    raw_head: bytes = None   # or: a raw client's request, whose Location the client follows
    post: bytes = None       # the client starts with a POST of this body
    cookie: str = None       # a Cookie header the client sends with every request
    https_port: int = 443    # the daemon's argument, and the port the service is reached on
    peer: str = None         # the address the HTTPS service must see the client come from
    sent: str = None         # the target port 80 must get, where the redirect escapes it
    clients: tuple = None    # the only clients that take this row, those that send it so

    def first_request(self):
        """(method, target) of the one request port 80 must get."""
        if self.raw_head is not None:
            method, target, _ = self.raw_head.split(b"\r\n", 1)[0].decode().split(" ")
            return method, target
        return ("POST" if self.post is not None else "GET"), self.sent or self.target


def long_target(length):
    """A request target of exactly `length` bytes, path and query."""
    query = "?end=1"
    path = ("/long/" + "0123456789abcdef/" * (length // 17 + 1))[:length - len(query)]
    return path + query


LONG = long_target(1023)  # the most the daemon carries over
BIG_COOKIE = "big=" + "0123456789" * 300
QUERY = "/search/caf%C3%A9?q=a%20b%26c&path=%2Fetc%2F%3F&pct=100%25&empty="

ROWS = [
    Row("plain", start=f"http://{HOST_NAME}/plain/page.html",
        https_url=f"https://{HOST_NAME}/plain/page.html", target="/plain/page.html",
        host=HOST_NAME, peer="127.0.0.1"),
    Row("percent_query", start=f"http://127.0.0.1{QUERY}",
        https_url=f"https://127.0.0.1{QUERY}", target=QUERY, host="127.0.0.1", peer="127.0.0.1"),
    Row("long_path", start=f"http://localhost{LONG}",
        https_url=f"https://localhost{LONG}", target=LONG, host="localhost"),
    Row("port_80_in_url", start="http://localhost:80/x/y?z=1",
        https_url="https://localhost/x/y?z=1", target="/x/y?z=1", host="localhost"),
    Row("post", start=f"http://{HOST_NAME}/form/submit?via=post", post=b"name=quill&n=1",
        https_url=f"https://{HOST_NAME}/form/submit?via=post", target="/form/submit?via=post",
        host=HOST_NAME),
    # A head of over 3 KB, of which the daemon reads 2047 bytes and drains the rest.
    Row("large_cookie", start=f"http://{HOST_NAME}/big/cookie?c=1", cookie=BIG_COOKIE,
        https_url=f"https://{HOST_NAME}/big/cookie?c=1", target="/big/cookie?c=1",
        host=HOST_NAME),
    Row("ipv6_host", raw_head=b"GET /v6/page?q=1 HTTP/1.1\r\nHost: [::1]:80\r\n\r\n",
        https_url="https://[::1]/v6/page?q=1", target="/v6/page?q=1", host="[::1]", peer="::1"),
    Row("http10_no_host", raw_head=b"GET /old/page?x=1 HTTP/1.0\r\n\r\n",
        https_url="https://localhost/old/page?x=1", target="/old/page?x=1", host="localhost"),
    Row("https_port", start=f"http://{HOST_NAME}/alt/index?p=1", https_port=8443,
        https_url=f"https://{HOST_NAME}:8443/alt/index?p=1", target="/alt/index?p=1",
        host=f"{HOST_NAME}:8443", peer="127.0.0.1"),
    # Node's http.request, given a path, sends a DEL in it as it is; the redirect escapes it, so
    # that Node's strict parser takes the answer.
    Row("del_in_path", start=f"http://{HOST_NAME}/del/a\x7fb?q=1", sent="/del/a\x7fb?q=1",
        https_url=f"https://{HOST_NAME}/del/a%7Fb?q=1", target="/del/a%7Fb?q=1", host=HOST_NAME,
        clients=("node_http",)),
    # What the WHATWG URL parser of browsers and Node leaves raw in a query, and the redirect
    # escapes: the same query to a service that decodes it.
    Row("raw_query", start=f"http://{HOST_NAME}/raw?q=a|b^c[d]{{e}}`f", sent="/raw?q=a|b^c[d]{e}`f",
        https_url=f"https://{HOST_NAME}/raw?q=a%7Cb%5Ec%5Bd%5D%7Be%7D%60f",
        target="/raw?q=a%7Cb%5Ec%5Bd%5D%7Be%7D%60f", host=HOST_NAME,
        clients=("chromium", "node_fetch", "node_http")),
]


def empty_request_answers(https_port):
    """What a connection that asked nothing may get back: silence, or the
    answer to an empty request (the daemon answers once the client closes
    its side)."""
    authority = b"localhost" if https_port == 443 else b"localhost:%d" % https_port
    return (b"", redirect(b"https://" + authority + b"/"))


# ---------------------------------------------------------------- port 80

def check_port_80(row, conns):
    """What went over port 80 for one row: exactly one request, the one the
    row makes, answered with exactly the redirect, then a clean close from
    port 80; a connection that asked nothing got nothing or the answer to an
    empty request; and port 80 sent no reset on any connection."""
    problems = []
    accepted = [c for c in conns if c.accepted]
    expected = redirect(row.https_url.encode())
    requests = [c for c in accepted if c.request]
    if len(requests) != 1:
        problems.append(f"{len(requests)} requests reached port 80, not 1:\n    "
                        + "\n    ".join(c.describe() for c in requests))
    for conn in requests:
        method, target = row.first_request()
        line = conn.request_line().decode(errors="replace").split(" ")
        if line[:2] != [method, target]:
            problems.append(f"port 80 got request line {conn.request_line()[:200]!r}, "
                            f"not {method} {target[:200]}")
        if row.post is not None and not conn.request.endswith(row.post):
            problems.append(f"the POST body never reached port 80: {bytes(conn.request)[-200:]!r}")
        if conn.response != expected:
            problems.append(f"port 80 sent\n      {bytes(conn.response)!r}\n    not\n"
                            f"      {expected!r}")
        if not conn.fin_80:
            problems.append(f"port 80 did not close with a FIN: {conn.describe()}")
    for conn in accepted:
        if not conn.request and bytes(conn.response) not in empty_request_answers(row.https_port):
            problems.append(f"a connection that asked nothing got {bytes(conn.response)!r}")
        if conn.rst_80:
            problems.append(f"port 80 sent a reset: {conn.describe()}")
    return problems


# ---------------------------------------------------------------- clients

@dataclasses.dataclass
class Outcome:
    final_url: str           # as the client reports it
    page: str                # the body it ended with
    problems: list = dataclasses.field(default_factory=list)  # client-specific findings


def chromium(ctx, url, post, cookie):
    if cookie is not None:
        check(cookie == BIG_COOKIE, "Chromium can be given only BIG_COOKIE")
        host = urllib.parse.urlsplit(url).hostname
        url = f"https://{host}{PRIME_PATH}?next={urllib.parse.quote(url, safe='')}"
    if post is not None:
        # Navigation by a form, as a person's POST would be; the page is a
        # local file, so the form is not sent from a secure page to an
        # insecure one (which Chromium would stop with a warning).
        fields = "".join(f'<input type=hidden name="{html.escape(k)}" value="{html.escape(v)}">'
                         for k, v in (p.split("=", 1) for p in post.decode().split("&")))
        form = os.path.join(ctx.scratch, f"form-{ctx.next_id()}.html")
        with open(form, "w") as f:
            f.write(f'<!doctype html><form method=post action="{html.escape(url)}">{fields}'
                    "</form><script>document.forms[0].submit()</script>")
        url = "file://" + form
    profile = os.path.join(ctx.scratch, f"chromium-{ctx.next_id()}")
    dom, _ = run_client([tool("chromium"), *CHROMIUM_FLAGS, f"--user-data-dir={profile}",
                         "--dump-dom", url], ctx, "chromium")
    return Outcome(text_of(URL_TEXT, dom), dom)


def curl(ctx, url, post, cookie):
    body = os.path.join(ctx.scratch, f"curl-{ctx.next_id()}")
    data = ["--data-binary", post.decode()] if post is not None else []
    data += ["-H", f"Cookie: {cookie}"] if cookie is not None else []
    out, _ = run_client([tool("curl"), "-sS", "-L", "--max-redirs", "5", "--cacert", ctx.cert,
                         "--max-time", "30", "-o", body, "-w", "%{url_effective}", *data, url],
                        ctx, "curl")
    with open(body, errors="replace") as f:
        return Outcome(out, f.read())


WGET_URL_LINE = re.compile(r"^--\d{4}-\d\d-\d\d \d\d:\d\d:\d\d--  (\S+)$", re.MULTILINE)


def wget(ctx, url, post, cookie):
    body = os.path.join(ctx.scratch, f"wget-{ctx.next_id()}")
    data = [f"--post-data={post.decode()}"] if post is not None else []
    data += [f"--header=Cookie: {cookie}"] if cookie is not None else []
    _, log = run_client([tool("wget"), "--no-config", "--no-hsts", "--tries=1", "--timeout=30",
                         "--max-redirect=5", f"--ca-certificate={ctx.cert}", "-O", body,
                         *data, url], ctx, "wget")
    # wget names each URL it fetches on a line of its own; the last is where it ended.
    urls = WGET_URL_LINE.findall(log)
    with open(body, errors="replace") as f:
        return Outcome(urls[-1] if urls else None, f.read())


def urllib_client(ctx, url, post, cookie):
    data = ["--data", post.decode()] if post is not None else []
    data += ["--cookie", cookie] if cookie is not None else []
    out, _ = run_client([sys.executable, os.path.join(HERE, "urllib_client.py"),
                         "--cafile", ctx.cert, *data, url], ctx, "urllib")
    result = json.loads(out)
    outcome = Outcome(result["url"], result["body"])
    if result["status"] != 200:
        outcome.problems.append(f"final status {result['status']}, not 200")
    return outcome


def node(ctx, mode, url, post, cookie):
    data = [post.decode()] if post is not None else []
    env = {"NODE_EXTRA_CA_CERTS": ctx.cert}
    if cookie is not None:
        env["CLIENT_COOKIE"] = cookie
    out, _ = run_client([tool("node"), os.path.join(HERE, "node_client.js"), mode, url, *data],
                        ctx, f"node {mode}", env=env)
    return json.loads(out)


def node_fetch(ctx, url, post, cookie):
    result = node(ctx, "fetch", url, post, cookie)
    outcome = Outcome(result["url"], result["body"])
    if result["status"] != 200:
        outcome.problems.append(f"final status {result['status']}, not 200")
    if url.startswith("http:") and not result["redirected"]:
        outcome.problems.append("fetch does not report that it was redirected")
    return outcome


def node_http(ctx, url, post, cookie):
    """http.request to port 80, the 301 checked as Node's strict parser read
    it, then https.request to its Location."""
    result = node(ctx, "http", url, post, cookie)
    outcome = Outcome(result["url"], result["body"])
    if result["status"] != 200:
        outcome.problems.append(f"final status {result['status']}, not 200")
    first = result.get("first")
    if url.startswith("http:"):
        check(first is not None, "node http made no request to port 80")
        got = {k: first[k] for k in ("httpVersion", "status", "statusMessage", "rawHeaders", "body",
                                     "socketError", "closedWithError")}
        want = {"httpVersion": "1.1", "status": 301, "statusMessage": "Moved Permanently",
                "rawHeaders": ["Location", result["url"], "Content-Length", "0",
                               "Cache-Control", "no-store", "Connection", "close"],
                "body": "", "socketError": None, "closedWithError": False}
        if got != want:
            outcome.problems.append(f"the 301 as Node's http module saw it:\n    expected {want}"
                                    f"\n    got      {got}")
    return outcome


@dataclasses.dataclass
class Client:
    run: object                     # (ctx, url, post, cookie) -> Outcome
    tools: dict                     # program -> Debian package that brings it
    # Rows where this client ends elsewhere than the table says: row name -> fields to replace.
    differs: dict = dataclasses.field(default_factory=dict)


# Node's http module writes the headers it is given before the Host it adds. Behind a 3 KB cookie
# Host lies past the 2047 bytes the daemon reads, so the redirect names localhost, and the client
# lands on the same path and query there.
HOST_AFTER_COOKIE = {"large_cookie": dict(https_url="https://localhost/big/cookie?c=1",
                                          host="localhost")}


CLIENTS = {
    "chromium": Client(chromium, {"chromium": "chromium"}),
    "curl": Client(curl, {"curl": "curl"}),
    "wget": Client(wget, {"wget": "wget"}),
    "urllib": Client(urllib_client, {}),
    "node_fetch": Client(node_fetch, {"node": "nodejs"}),
    "node_http": Client(node_http, {"node": "nodejs"}, differs=HOST_AFTER_COOKIE),
}

# ---------------------------------------------------------------- one row

def run_row(h, ctx, client, row, service, capture):
    """Take one client through one row; a list of what went wrong."""
    problems = []
    if row.raw_head is not None:
        reply = request(row.raw_head)
        check_redirect(reply, row.https_url.encode(), "raw request")
        url = row.https_url
    else:
        url = row.start
    # After a raw first request the client only follows the Location, with a GET.
    post, cookie = (row.post, row.cookie) if row.raw_head is None else (None, None)
    outcome = client.run(ctx, url, post, cookie)
    problems += outcome.problems
    if outcome.final_url != row.https_url:
        problems.append(f"ended at {outcome.final_url!r}, not {row.https_url!r}")
    received_text = text_of(RECEIVED_TEXT, outcome.page)
    if received_text != f"received: GET {row.target}":
        problems.append(f"page says {received_text!r}, not 'received: GET {row.target}' "
                        f"(page begins {outcome.page[:300]!r})")
    got = service.take()
    want = Received("GET", row.target, row.host, row.https_port, row.peer)
    # The address is checked where the row decides it (localhost may be either).
    seen = [r if row.peer else dataclasses.replace(r, peer=None) for r in got]
    if seen != [want]:
        problems.append(f"the HTTPS service received {got}, not [{want}]")
    conns = capture.new_connections()
    if ctx.verbose:
        print(describe_port_80(conns), flush=True)
    problems += check_port_80(row, conns)
    return problems


def run_inside(args):
    """The part that runs as pid 1 of the namespaces."""
    with inside_namespaces(CASE_LIMIT, "quillgate-clients-") as (syslog, scratch):
        private_files(scratch)
        cert, key = make_certificate(scratch)
        ctx = Context(scratch, cert, args.verbose)
        h = Harness(args.binary, None, syslog, scratch)
        client = CLIENTS[args.client]
        service = HttpsService(cert, key, cookie=BIG_COOKIE)
        problems = []
        try:
            for port in HTTPS_PORTS:
                wait_for_listener(port, 10.0)
            with Capture(scratch).running() as capture:
                for port in HTTPS_PORTS:
                    rows = [r for r in ROWS if r.https_port == port
                            and (r.clients is None or args.client in r.clients)]
                    # Generous limits: how fast the daemon detaches is the end-to-end
                    # tests' concern, and the machine may be busy.
                    with h.daemon(() if port == 443 else (str(port),),
                                  invoker_limit=DAEMON_START_LIMIT,
                                  listen_limit=DAEMON_START_LIMIT):
                        for row in rows:
                            row = dataclasses.replace(row, **client.differs.get(row.name, {}))
                            started = time.monotonic()
                            try:
                                found = run_row(h, ctx, client, row, service, capture)
                            except Failure as e:
                                found = [str(e)]
                                capture.new_connections()
                                service.take()
                            status = "ok" if not found else "FAILED"
                            print(f"  {row.name}: {status} ({time.monotonic() - started:.1f}s)",
                                  flush=True)
                            problems += [f"{row.name}: {p}" for p in found]
            if service.errors:
                print("  HTTPS service errors (client-side aborts are expected here):\n    "
                      + "\n    ".join(service.errors[:10]), flush=True)
        finally:
            service.close()
        check(not problems, "\n".join(problems))
        left = syslog.take()
        check(not left, f"the daemon logged unexpectedly: {left!r}")


def prepare(args):
    """What must happen outside the namespaces, which have no network."""
    ensure_installed({**COMMON_TOOLS, **CLIENTS[args.client].tools})


def add_options(parser):
    parser.add_argument("--verbose", action="store_true",
                        help="show every port-80 connection of each row")


def main(argv):
    return run_runner(argv, __file__, __doc__, "client", CLIENTS, run_inside, prepare=prepare,
                      add_arguments=add_options)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
