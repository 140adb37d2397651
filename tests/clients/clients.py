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

The namespace, /dev/log capture, daemon and socket helpers come from the
end-to-end runner, tests/e2e/e2e.py. acme.py, next to this file, reuses the
HTTPS service and the capture for ACME's HTTP-01 check.

    clients.py --list
    clients.py --binary PATH CLIENT

Exit status: 0 passed, 1 failed, 2 usage error, 77 skipped (the client or a
tool cannot be had here, or namespaces cannot be made).
"""

import contextlib
import dataclasses
import html
import http.server
import json
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import e2e  # noqa: E402  (the path above is where it lives)
from e2e import Failure, Skip, check, tool  # noqa: E402

CASE_LIMIT = 570         # below the CTest timeout, so a hang still reports
CLIENT_LIMIT = 60        # one client run; Chromium starts slowly on a busy machine
CLOSE_LIMIT = 10.0       # past the worker's 4 s alarm
DAEMON_START_LIMIT = 15.0
INSTALL_LIMIT = 900

HTTPS_PORTS = (443, 8443)
HOST_NAME = "www.quill.test"  # in the namespace's own /etc/hosts only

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

    def first_request(self):
        """(method, target) of the one request port 80 must get."""
        if self.raw_head is not None:
            method, target, _ = self.raw_head.split(b"\r\n", 1)[0].decode().split(" ")
            return method, target
        return ("POST" if self.post is not None else "GET"), self.target


def long_target(length):
    """A request target of exactly `length` bytes, path and query."""
    query = "?end=1"
    path = ("/long/" + "0123456789abcdef/" * (length // 17 + 1))[:length - len(query)]
    return path + query


LONG = long_target(1023)  # the most the daemon carries over
BIG_COOKIE = "big=" + "0123456789" * 300
PRIME_PATH = "/prime-cookie"  # the HTTPS service sets the cookie and goes on to ?next=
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
]


def empty_request_answers(https_port):
    """What a connection that asked nothing may get back: silence, or the
    answer to an empty request (the daemon answers once the client closes
    its side)."""
    authority = b"localhost" if https_port == 443 else b"localhost:%d" % https_port
    return (b"", e2e.redirect(b"https://" + authority + b"/"))


# ---------------------------------------------------------------- HTTPS service

@dataclasses.dataclass(frozen=True)
class Received:
    method: str
    target: str
    host: str
    port: int
    peer: str
    status: int = 200        # what the service answered


def page_for(method, target):
    """The page the service answers with: the request it got, and the URL the
    browser shows, written by the page itself."""
    return ("<!doctype html><html><head><meta charset=utf-8><link rel=icon href=\"data:,\">"
            "<title>quillgate client test</title></head><body>"
            f"<p id=\"received\">received: {html.escape(method)} {html.escape(target)}</p>"
            "<p id=\"url\"></p><script>document.getElementById(\"url\").textContent"
            " = location.href;</script></body></html>").encode()


RECEIVED_TEXT = re.compile(r'<p id="received">(.*?)</p>', re.DOTALL)
URL_TEXT = re.compile(r'<p id="url">(.*?)</p>', re.DOTALL)


def text_of(pattern, page):
    match = pattern.search(page)
    return html.unescape(match.group(1)) if match else None


CHALLENGE_PREFIX = "/.well-known/acme-challenge/"
CHALLENGE_TOKEN = re.compile(r"[A-Za-z0-9_-]+\Z")  # base64url, as RFC 8555 8.3 has tokens


def challenge_file(webroot, target):
    """The file under `webroot` that an ACME HTTP-01 request target names, or
    None when the target is anything else."""
    token = target.removeprefix(CHALLENGE_PREFIX)
    if token == target or not CHALLENGE_TOKEN.match(token):
        return None
    return os.path.join(webroot, CHALLENGE_PREFIX.strip("/"), token)


class HttpsService:
    """A small HTTPS server on [::]:443 and [::]:8443 (IPv4 too) that records
    every request it gets and answers each with page_for(); or, given a
    webroot, with the ACME challenge file a request names there (404 when
    there is none), as a web server serving that folder would."""

    def __init__(self, cert, key, webroot=None):
        self.webroot = webroot
        self.received = []
        self.errors = []
        self.lock = threading.Lock()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                if self.path.startswith(PRIME_PATH + "?"):
                    self.prime()
                    return
                peer = self.client_address[0].removeprefix("::ffff:")
                if service.webroot is None:
                    status, kind, body = 200, "text/html; charset=utf-8", page_for(self.command,
                                                                                  self.path)
                else:
                    status, kind, body = service.from_webroot(self.path)
                with service.lock:
                    service.received.append(Received(self.command, self.path,
                                                     self.headers.get("Host"),
                                                     self.server.server_address[1], peer, status))
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            def prime(self):
                """For a browser, which cannot be told to send a header: set
                BIG_COOKIE for this host (not Secure, so it goes over http://
                too), then go on to the address in ?next=."""
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                body = ("<!doctype html><script>location.replace("
                        f"{json.dumps(query['next'][0])});</script>").encode()
                self.send_response(200)
                self.send_header("Set-Cookie", f"{BIG_COOKIE}; Path=/")
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_HEAD = do_PUT = answer

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6
            daemon_threads = True

            def server_bind(self):
                self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                super().server_bind()

            def finish_request(self, request, client_address):
                # The handshake runs in the connection's own thread, so a
                # client that never speaks TLS holds up no other.
                request.settimeout(30)
                with context.wrap_socket(request, server_side=True) as tls:
                    self.RequestHandlerClass(tls, client_address, self)

            def handle_error(self, request, client_address):
                with service.lock:
                    service.errors.append(f"{client_address}: {sys.exc_info()[1]!r}")

        self.servers = [Server(("::", port), Handler) for port in HTTPS_PORTS]
        self.threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in self.servers]
        for thread in self.threads:
            thread.start()

    def from_webroot(self, target):
        path = challenge_file(self.webroot, target)
        if path is not None:
            with contextlib.suppress(FileNotFoundError), open(path, "rb") as f:
                return 200, "text/plain", f.read()
        return 404, "text/plain", b"not found\n"

    def take(self):
        with self.lock:
            received, self.received = self.received, []
            return received

    def close(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()


def make_certificate(scratch):
    key, cert = os.path.join(scratch, "key.pem"), os.path.join(scratch, "cert.pem")
    names = f"DNS:localhost,DNS:{HOST_NAME},IP:127.0.0.1,IP:::1"
    e2e.run_tool([tool("openssl"), "req", "-x509", "-newkey", "ec",
                  "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                  "-subj", "/CN=localhost", "-addext", f"subjectAltName={names}",
                  "-keyout", key, "-out", cert])
    return cert, key


# ---------------------------------------------------------------- port-80 capture

@dataclasses.dataclass
class Connection:
    client: tuple            # (address, port)
    accepted: bool = False   # port 80 answered the SYN
    request: bytearray = dataclasses.field(default_factory=bytearray)
    response: bytearray = dataclasses.field(default_factory=bytearray)
    fin_80: bool = False
    rst_80: bool = False
    fin_client: bool = False
    rst_client: bool = False
    isn_80: int = None
    isn_client: int = None

    @property
    def closed(self):
        return self.rst_80 or self.rst_client or (self.fin_80 and self.fin_client)

    def request_line(self):
        return bytes(self.request).split(b"\r\n", 1)[0]

    def describe(self):
        flags = [name for name in ("fin_80", "rst_80", "fin_client", "rst_client")
                 if getattr(self, name)]
        return (f"connection from {self.client[0]}:{self.client[1]}: sent "
                f"{bytes(self.request)[:120]!r}, got {bytes(self.response)!r}, flags {flags}")


def put(stream, offset, data):
    """Place a segment at its offset in a stream; retransmissions overwrite
    the same bytes."""
    if offset > len(stream):
        stream.extend(b"\0" * (offset - len(stream)))
    stream[offset:offset + len(data)] = data


TCP_FIN, TCP_SYN, TCP_RST, TCP_ACK = 0x01, 0x02, 0x04, 0x10


def read_pcap(path):
    """Connections to port 80 in a pcap file, in the order they were opened,
    and the payloads of the UDP markers in it. A record still being written
    at the end is left out."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return [], set()
    magic = data[:4]
    order = {b"\xd4\xc3\xb2\xa1": "<", b"\x4d\x3c\xb2\xa1": "<",
             b"\xa1\xb2\xc3\xd4": ">", b"\xa1\xb2\x3c\x4d": ">"}.get(magic)
    check(order is not None, f"{path} is not a pcap file")
    link = struct.unpack(order + "I", data[20:24])[0]
    # Ethernet (how Linux shows lo) or Linux cooked capture.
    link_header = {1: (14, 12), 113: (16, 14)}.get(link)
    check(link_header is not None, f"capture has link type {link}, not Ethernet or cooked")
    header_len, type_at = link_header
    connections, by_key, markers = [], {}, set()
    at = 24
    while at + 16 <= len(data):
        caplen = struct.unpack(order + "I", data[at + 8:at + 12])[0]
        if at + 16 + caplen > len(data):
            break
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        ether_type = struct.unpack(">H", frame[type_at:type_at + 2])[0]
        packet = frame[header_len:]
        if ether_type == 0x0800 and packet[9] == 17:
            total = struct.unpack(">H", packet[2:4])[0]
            markers.add(bytes(packet[(packet[0] & 0x0F) * 4 + 8:total]))
            continue
        if ether_type == 0x0800 and packet[9] == 6:
            total = struct.unpack(">H", packet[2:4])[0]
            src, dst = socket.inet_ntop(socket.AF_INET, packet[12:16]), \
                socket.inet_ntop(socket.AF_INET, packet[16:20])
            segment = packet[(packet[0] & 0x0F) * 4:total]
        elif ether_type == 0x86DD and packet[6] == 6:
            length = struct.unpack(">H", packet[4:6])[0]
            src, dst = socket.inet_ntop(socket.AF_INET6, packet[8:24]), \
                socket.inet_ntop(socket.AF_INET6, packet[24:40])
            segment = packet[40:40 + length]
        else:
            continue
        sport, dport, seq = struct.unpack(">HHI", segment[:8])
        flags = segment[13]
        payload = segment[(segment[12] >> 4) * 4:]
        from_80 = sport == e2e.HTTP_PORT
        key = (dst, dport) if from_80 else (src, sport)
        if not from_80 and flags & TCP_SYN and not flags & TCP_ACK:
            conn = by_key[key] = Connection(key, isn_client=seq)
            connections.append(conn)
            continue
        conn = by_key.get(key)
        if conn is None:
            continue  # opened before the capture began
        if from_80:
            if flags & TCP_SYN:
                conn.accepted, conn.isn_80 = True, seq
            conn.fin_80 |= bool(flags & TCP_FIN)
            conn.rst_80 |= bool(flags & TCP_RST)
            if payload and conn.isn_80 is not None:
                put(conn.response, (seq - conn.isn_80 - 1) % 2**32, payload)
        else:
            conn.fin_client |= bool(flags & TCP_FIN)
            conn.rst_client |= bool(flags & TCP_RST)
            if payload:
                put(conn.request, (seq - conn.isn_client - 1) % 2**32, payload)
    return connections, markers


MARKER_PORT = 9  # discard: nothing listens; a datagram to it marks a point in the capture


class Capture:
    """tcpdump on the namespace's loopback, port 80 (and the markers) only,
    for the length of the block; new_connections() hands out the connections
    opened since its last call once they are all closed."""

    def __init__(self, scratch):
        self.path = os.path.join(scratch, "port80.pcap")
        self.log = os.path.join(scratch, "tcpdump.log")
        self.seen = 0
        self.markers = 0

    @contextlib.contextmanager
    def running(self):
        # Whole packets, so each slot of the kernel's ring takes 256 KiB: the
        # default 2 MiB ring holds 8, and a busy machine that holds tcpdump
        # back for a moment loses packets. 64 MiB holds 256.
        with open(self.log, "wb") as log, e2e.background(
                [tool("tcpdump"), "-i", "lo", "-nn", "-U", "--immediate-mode", "-B", "65536",
                 "-Z", "root", "-w", self.path,
                 f"tcp port {e2e.HTTP_PORT} or udp port {MARKER_PORT}"],
                stdout=log, stderr=log) as proc:
            e2e.wait_until("tcpdump to listen on lo", lambda: self.ready(proc), 20.0)
            yield self
        dropped = re.search(r"^(\d+) packets? dropped by kernel", self.read_log(), re.MULTILINE)
        check(dropped is None or dropped.group(1) == "0",
              f"tcpdump lost packets, so the checks above saw part of the traffic: "
              f"{self.read_log()}")

    def ready(self, proc):
        check(proc.poll() is None, f"tcpdump exited: {self.read_log()}")
        return "listening on lo" in self.read_log() and os.path.exists(self.path)

    def read_log(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def up_to_now(self):
        """The new connections, read once the capture holds every packet
        sent before this call: a marker datagram sent now has come through."""
        self.markers += 1
        token = b"quillgate-marker-%d" % self.markers
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.sendto(token, ("127.0.0.1", MARKER_PORT))

        def caught_up():
            conns, markers = read_pcap(self.path)
            return (conns,) if token in markers else None

        conns, = e2e.wait_until("the capture to catch up", caught_up, CLOSE_LIMIT)
        return conns[self.seen:]

    def new_connections(self):
        deadline = time.monotonic() + CLOSE_LIMIT
        for _ in range(1000):
            conns = self.up_to_now()
            if all(c.closed for c in conns if c.accepted) or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.seen += len(conns)
        return conns


def describe_port_80(conns):
    """One line a connection: what it asked, where in the head its Host header
    began and how long the head was, what came back, how it ended."""
    lines = []
    for c in conns:
        host = re.search(rb"\r\nhost:[ \t]*([^\r\n]*)", bytes(c.request), re.IGNORECASE)
        flags = ",".join(n for n in ("fin_80", "rst_80", "fin_client", "rst_client")
                         if getattr(c, n)) or "-"
        lines.append(f"    {c.client[0]}:{c.client[1]} "
                     + (f"{c.request_line()[:60]!r} Host {host.group(1) if host else None!r}"
                        + (f" at byte {host.start() + 2}" if host else "")
                        + f" ({len(c.request)} bytes)" if c.accepted else "refused")
                     + f" -> {len(c.response)} bytes, {flags}")
    return "\n".join(lines)


def check_port_80(row, conns):
    """What went over port 80 for one row: exactly one request, the one the
    row makes, answered with exactly the redirect, then a clean close from
    port 80; a connection that asked nothing got nothing or the answer to an
    empty request; and port 80 sent no reset on any connection."""
    problems = []
    accepted = [c for c in conns if c.accepted]
    expected = e2e.redirect(row.https_url.encode())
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


def run_client(argv, ctx, what, env=None):
    """Run a client to its end; its standard output, or a failure naming what
    it printed."""
    try:
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=CLIENT_LIMIT, cwd=ctx.scratch,
                                env=dict(ctx.env, **(env or {})))
    except subprocess.TimeoutExpired:
        raise Failure(f"{what} had not finished after {CLIENT_LIMIT}s") from None
    out, err = (s.decode(errors="replace") for s in (result.stdout, result.stderr))
    check(result.returncode == 0,
          f"{what} exited {result.returncode}:\n{err[-2000:]}\n{out[-1000:]}")
    return out, err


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

# What every client needs around it.
COMMON_TOOLS = {"unshare": "util-linux", "ip": "iproute2", "openssl": "openssl",
                "tcpdump": "tcpdump"}


class Context:
    """What a client run needs: scratch space, the certificate to trust, the
    environment it runs in."""

    def __init__(self, scratch, cert, verbose):
        self.scratch = scratch
        self.verbose = verbose
        self.cert = cert
        home = os.path.join(scratch, "home")
        os.mkdir(home)
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"))
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                     "ALL_PROXY", "no_proxy", "NO_PROXY", "SSLKEYLOGFILE", "NODE_OPTIONS",
                     "WGETRC", "CURL_HOME", "CURL_CA_BUNDLE", "SSL_CERT_FILE"):
            self.env.pop(name, None)
        self.count = 0

    def next_id(self):
        self.count += 1
        return self.count


# ---------------------------------------------------------------- one row

def run_row(h, ctx, client, row, service, capture):
    """Take one client through one row; a list of what went wrong."""
    problems = []
    if row.raw_head is not None:
        reply = e2e.request(row.raw_head)
        e2e.check_redirect(reply, row.https_url.encode(), "raw request")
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


# ---------------------------------------------------------------- namespace

def ensure_installed(tools):
    """Install from Debian's packages whichever of `tools` is missing; Skip
    when that cannot be done. Runs outside the namespaces, which have no
    network."""
    def missing():
        return {name: package for name, package in tools.items()
                if not shutil.which(name) and not shutil.which(name, path="/usr/sbin:/sbin")}
    if not missing():
        return
    if os.geteuid() != 0:
        raise Skip(f"needs {', '.join(missing())} (packages {', '.join(set(missing().values()))})"
                   " and root to install them")
    apt = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    packages = sorted(set(missing().values()))
    print(f"installing {' '.join(packages)}", flush=True)
    for step in (["install", "--no-install-recommends", *packages], ["update"],
                 ["install", "--no-install-recommends", *packages]):
        if not missing():
            break
        with contextlib.suppress(OSError, subprocess.TimeoutExpired):
            subprocess.run(apt + step, stdin=subprocess.DEVNULL, env=env, timeout=INSTALL_LIMIT,
                           stdout=sys.stderr)
    if missing():
        raise Skip(f"could not install {', '.join(sorted(set(missing().values())))} "
                   f"for {', '.join(missing())}")


def private_files(scratch):
    """The namespace's own /etc/hosts, naming the test host, and a /dev/shm
    for Chromium on the /dev that e2e.replace_dev made."""
    hosts = os.path.join(scratch, "hosts")
    with open(hosts, "w") as f:
        f.write(f"127.0.0.1 localhost\n::1 localhost ip6-localhost\n127.0.0.1 {HOST_NAME}\n")
    e2e.run_tool([tool("mount"), "--bind", hosts, "/etc/hosts"])
    os.mkdir("/dev/shm")
    e2e.run_tool([tool("mount"), "-t", "tmpfs", "-o", "mode=1777,size=256m", "quillgate-shm",
                  "/dev/shm"])


def run_inside(args):
    """The part that runs as pid 1 of the namespaces."""
    with e2e.inside_namespaces(CASE_LIMIT, "quillgate-clients-") as (syslog, scratch):
        private_files(scratch)
        cert, key = make_certificate(scratch)
        ctx = Context(scratch, cert, args.verbose)
        h = e2e.Harness(args.binary, None, syslog, scratch)
        client = CLIENTS[args.client]
        service = HttpsService(cert, key)
        problems = []
        try:
            for port in HTTPS_PORTS:
                e2e.wait_for_listener(port, 10.0)
            with Capture(scratch).running() as capture:
                for port in HTTPS_PORTS:
                    rows = [r for r in ROWS if r.https_port == port]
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
    return e2e.run_runner(argv, __file__, __doc__, "client", CLIENTS, run_inside, prepare=prepare,
                          add_arguments=add_options)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
