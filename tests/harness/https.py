"""The HTTPS side of the tests with real clients (clients.py, acme.py): the
test host's name in the namespace's own /etc/hosts, a certificate made at run
time, the HTTPS service on 443 and 8443 that records what reaches it, and
running a client program in a clean environment."""

import contextlib
import dataclasses
import html
import http.server
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import urllib.parse

from harness.checks import Failure, check
from harness.processes import run_tool, tool

HTTPS_PORTS = (443, 8443)
HOST_NAME = "www.quill.test"  # in the namespace's own /etc/hosts only
CLIENT_LIMIT = 60  # one client run; Chromium starts slowly on a busy machine
# What every test with real clients needs around them: program -> Debian package.
COMMON_TOOLS = {"unshare": "util-linux", "ip": "iproute2", "openssl": "openssl",
                "tcpdump": "tcpdump"}


def private_files(scratch):
    """The namespace's own /etc/hosts, naming the test host, and a /dev/shm
    for Chromium on the /dev that namespaces.replace_dev made."""
    hosts = os.path.join(scratch, "hosts")
    with open(hosts, "w") as f:
        f.write(f"127.0.0.1 localhost\n::1 localhost ip6-localhost\n127.0.0.1 {HOST_NAME}\n")
    run_tool([tool("mount"), "--bind", hosts, "/etc/hosts"])
    os.mkdir("/dev/shm")
    run_tool([tool("mount"), "-t", "tmpfs", "-o", "mode=1777,size=256m", "quillgate-shm",
              "/dev/shm"])


def make_certificate(scratch):
    key, cert = os.path.join(scratch, "key.pem"), os.path.join(scratch, "cert.pem")
    names = f"DNS:localhost,DNS:{HOST_NAME},IP:127.0.0.1,IP:::1"
    run_tool([tool("openssl"), "req", "-x509", "-newkey", "ec",
              "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
              "-subj", "/CN=localhost", "-addext", f"subjectAltName={names}",
              "-keyout", key, "-out", cert])
    return cert, key


# ---------------------------------------------------------------- the service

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


PRIME_PATH = "/prime-cookie"  # the service sets the cookie and goes on to ?next=


class HttpsService:
    """A small HTTPS server on [::]:443 and [::]:8443 (IPv4 too) that records
    every request it gets and answers each with page_for(); or, given a
    webroot, with the ACME challenge file a request names there (404 when
    there is none), as a web server serving that folder would. Given a
    `cookie`, PRIME_PATH?next=URL sets it and goes on to URL."""

    def __init__(self, cert, key, webroot=None, cookie=None):
        self.webroot = webroot
        self.received = []
        self.errors = []
        self.lock = threading.Lock()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                if cookie is not None and self.path.startswith(PRIME_PATH + "?"):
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
                the cookie for this host (not Secure, so it goes over http://
                too), then go on to the address in ?next=."""
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                body = ("<!doctype html><script>location.replace("
                        f"{json.dumps(query['next'][0])});</script>").encode()
                self.send_response(200)
                self.send_header("Set-Cookie", f"{cookie}; Path=/")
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


# ---------------------------------------------------------------- client programs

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
                     "WGETRC", "CURL_HOME", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "PYTHONPATH"):
            self.env.pop(name, None)
        self.count = 0

    def next_id(self):
        self.count += 1
        return self.count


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
