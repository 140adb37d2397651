#!/usr/bin/env python3
"""Let's Encrypt's HTTP-01 check through quillgate's redirect.

A real ACME client asks pebble, Let's Encrypt's test CA, for a certificate for
www.quill.test, a name that only the namespace's own /etc/hosts knows. The
client writes its challenge file into a webroot that only the HTTPS service
on 443 serves; pebble asks for that file at http://www.quill.test:80/, where
quillgate answers with the 301 that leads to it. Everything runs inside
network, mount and PID namespaces made for the test alone: pebble (its ACME
directory at https://127.0.0.1:14000/dir, with a certificate made at run time
that the client is told to trust), the daemon, the HTTPS service of the
test harness and the client.

    acme_certbot     certbot certonly --webroot
    acme_uacme       uacme, with the hook script it ships (uacme.sh)
    acme_https_port  the daemon started with 8443, the client uacme

The first two pass when the client saved a certificate that names the host
and that pebble's root verifies; pebble made its usual 3 validation requests
for the one challenge, each of which got exactly the daemon's 301 to
https://www.quill.test/.well-known/acme-challenge/TOKEN on port 80 and a
clean close, and reached the HTTPS service, which answered 200 from the
webroot; and the daemon logged nothing. The third checks only what the daemon
sent: the 301 to https://www.quill.test:8443/... Pebble follows a redirect to
any port, which a real CA does not, so whether it then issues says nothing.

    acme.py --list
    acme.py --binary PATH TEST

By hand, with the test harness on Python's path (CTest sets it): PYTHONPATH=tests.

Exit status: 0 passed, 1 failed, 2 usage error, 77 skipped (a client, pebble
or a tool cannot be had here, or namespaces cannot be made).
"""

import contextlib
import dataclasses
import json
import os
import re
import ssl
import subprocess
import sys
import urllib.parse
import urllib.request

from harness.capture import Capture, describe_port_80
from harness.checks import Failure, Skip, check, check_equal
from harness.client import HTTP_PORT, redirect
from harness.daemon import Harness, listening_inodes, wait_for_listener
from harness.https import (CHALLENGE_PREFIX, COMMON_TOOLS, HOST_NAME, HTTPS_PORTS, HttpsService,
                           Received, challenge_file, make_certificate, private_files, run_client)
from harness.https import Context as ClientContext
from harness.namespaces import inside_namespaces, run_runner
from harness.packages import ensure_installed
from harness.processes import background, run_tool, tool, wait_until

CASE_LIMIT = 240           # below the CTest timeout, so a hang still reports
PEBBLE_START_LIMIT = 20.0
DAEMON_START_LIMIT = 15.0

ACME_PORT = 14000
MANAGEMENT_PORT = 15000
DIRECTORY = f"https://127.0.0.1:{ACME_PORT}/dir"

# Pebble checks each HTTP-01 challenge with this many concurrent requests, and
# accepts it only when every one of them found the key authorization (its log:
# "Starting 3 validations.").
VALIDATIONS = 3
PEBBLE_ENV = {
    "PEBBLE_VA_NOSLEEP": "1",       # no random wait of up to 15 s before each validation
    "PEBBLE_WFE_NONCEREJECT": "0",  # no nonces refused at random for the clients to retry
    "PEBBLE_AUTHZREUSE": "0",       # every order is validated afresh
}
VALIDATION_LINE = re.compile(r"Attempting to validate w/ HTTP: (\S+)")

UACME_HOOK = "/usr/share/uacme/uacme.sh"  # writes into $UACME_CHALLENGE_PATH


# ---------------------------------------------------------------- the CA

class Pebble:
    """pebble on 127.0.0.1:14000 (ACME) and :15000 (its management interface,
    which hands out the root it issues under), validating HTTP-01 on port 80.
    Given no -dnsserver it resolves names as the system does, so the
    namespace's own /etc/hosts (harness.https.private_files) sends it to 127.0.0.1
    for www.quill.test, and no query leaves the namespace."""

    def __init__(self, scratch, cert, key):
        self.cert = cert
        self.config = os.path.join(scratch, "pebble.json")
        self.log = os.path.join(scratch, "pebble.log")
        with open(self.config, "w") as f:
            json.dump({"pebble": {
                "listenAddress": f"127.0.0.1:{ACME_PORT}",
                "managementListenAddress": f"127.0.0.1:{MANAGEMENT_PORT}",
                "certificate": cert, "privateKey": key,
                "httpPort": HTTP_PORT, "tlsPort": 5001,
                "ocspResponderURL": "", "externalAccountBindingRequired": False}}, f)

    @contextlib.contextmanager
    def running(self):
        with open(self.log, "wb") as log, background(
                [tool("pebble"), "-config", self.config], stdout=log, stderr=log,
                env=dict(os.environ, **PEBBLE_ENV)) as proc:
            def listening():
                check(proc.poll() is None, f"pebble exited: {self.read_log()[-2000:]}")
                return listening_inodes(ACME_PORT) and listening_inodes(MANAGEMENT_PORT)
            wait_until("pebble to listen", listening, PEBBLE_START_LIMIT)
            yield self

    def read_log(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def validation_urls(self):
        """The URLs of the HTTP-01 requests pebble made, as its log names them."""
        return VALIDATION_LINE.findall(self.read_log())

    def root(self, scratch):
        """The root certificate of this run (pebble makes a new one each time)."""
        context = ssl.create_default_context(cafile=self.cert)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                             urllib.request.HTTPSHandler(context=context))
        with opener.open(f"https://127.0.0.1:{MANAGEMENT_PORT}/roots/0", timeout=10) as response:
            pem = response.read()
        path = os.path.join(scratch, "pebble-root.pem")
        with open(path, "wb") as f:
            f.write(pem)
        return path


def trust_only(scratch, cert):
    """Make `cert` the one certificate in /etc/ssl/certs, in this mount
    namespace only. uacme reaches the CA through libcurl with GnuTLS, which
    trusts that folder and nothing else, and uacme has no option to name a CA
    file."""
    folder = os.path.join(scratch, "trusted")
    os.mkdir(folder)
    with open(cert, "rb") as src, open(os.path.join(folder, "pebble.pem"), "wb") as dst:
        dst.write(src.read())
    run_tool([tool("mount"), "--bind", folder, "/etc/ssl/certs"])


# ---------------------------------------------------------------- clients

def certbot(ctx):
    """certbot's webroot plugin; the path of the chain it saved."""
    config = os.path.join(ctx.scratch, "certbot")
    run_client([tool("certbot"), "certonly", "--webroot", "-w", ctx.webroot,
                        "-d", HOST_NAME, "--server", DIRECTORY,
                        "--config-dir", config, "--work-dir", os.path.join(ctx.scratch, "work"),
                        "--logs-dir", os.path.join(ctx.scratch, "logs"),
                        "--agree-tos", "--register-unsafely-without-email", "--non-interactive"],
                       ctx, "certbot", env={"REQUESTS_CA_BUNDLE": ctx.cert})
    return os.path.join(config, "live", HOST_NAME, "fullchain.pem")


def uacme(ctx):
    """uacme: an account, then the certificate, with the shipped hook writing
    the challenge file; the path of the chain it saved."""
    confdir = os.path.join(ctx.scratch, "uacme")
    challenges = os.path.join(ctx.webroot, CHALLENGE_PREFIX.strip("/"))
    os.makedirs(challenges)
    run_client([tool("uacme"), "-v", "-y", "-a", DIRECTORY, "-c", confdir, "new"],
                       ctx, "uacme new")
    run_client([tool("uacme"), "-v", "-a", DIRECTORY, "-c", confdir, "-h", UACME_HOOK,
                        "issue", HOST_NAME], ctx, "uacme issue",
                       env={"UACME_CHALLENGE_PATH": challenges})
    return os.path.join(confdir, HOST_NAME, "cert.pem")


def version_of(name):
    """For the test's output; pebble prints none itself, so its package's."""
    argv = {"pebble": ["dpkg-query", "-W", "-f", "pebble ${Version}", "pebble"],
            "certbot": ["certbot", "--version"], "uacme": ["uacme", "-V"]}[name]
    with contextlib.suppress(OSError, subprocess.TimeoutExpired):
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        text = (result.stdout + result.stderr).decode(errors="replace").strip().splitlines()
        if text:
            return text[0]
    return f"{name} (version unknown)"


@dataclasses.dataclass
class Case:
    client: object         # (ctx) -> path of the certificate chain the client saved
    tools: dict            # program -> Debian package that brings it
    https_port: int = 443  # the daemon's argument


CASES = {
    "acme_certbot": Case(certbot, {"certbot": "certbot"}),
    "acme_uacme": Case(uacme, {"uacme": "uacme"}),
    "acme_https_port": Case(uacme, {"uacme": "uacme"}, https_port=8443),
}


# ---------------------------------------------------------------- checks

def challenge_target(pebble):
    """The challenge path pebble asked port 80 for, VALIDATIONS times for the
    one challenge."""
    urls = pebble.validation_urls()
    check(len(urls) == VALIDATIONS and len(set(urls)) == 1,
          f"pebble made {len(urls)} validation requests, not {VALIDATIONS} for one challenge: "
          f"{urls}\n{pebble.read_log()[-3000:]}")
    url = urllib.parse.urlsplit(urls[0])
    check((url.scheme, url.netloc) == ("http", f"{HOST_NAME}:80")
          and challenge_file("/", url.path) is not None,
          f"pebble asked for {urls[0]}, not an HTTP-01 path at http://{HOST_NAME}:80")
    return url.path


def check_port_80(conns, target, location):
    """Every validation request reached port 80 on a connection of its own
    and got exactly the 301 to `location`, then a FIN and no reset."""
    problems = []
    accepted = [c for c in conns if c.accepted]
    if len(accepted) != VALIDATIONS:
        problems.append(f"{len(accepted)} connections to port 80, not {VALIDATIONS}:\n    "
                        + "\n    ".join(c.describe() for c in accepted))
    expected = redirect(location.encode())
    for conn in accepted:
        if conn.request_line() != f"GET {target} HTTP/1.1".encode():
            problems.append(f"port 80 got request line {conn.request_line()!r}")
        if conn.response != expected:
            problems.append(f"port 80 sent {bytes(conn.response)!r}, not {expected!r}")
        if not conn.fin_80 or conn.rst_80:
            problems.append(f"port 80 did not end with a FIN alone: {conn.describe()}")
    return problems


def check_validations(case, pebble, conns, received):
    """What went wrong with pebble's validation requests: on port 80 always,
    and with the HTTPS service on 443 when the daemon sends them there."""
    try:
        target = challenge_target(pebble)
    except Failure as e:
        return [str(e)]
    authority = HOST_NAME if case.https_port == 443 else f"{HOST_NAME}:{case.https_port}"
    problems = check_port_80(conns, target, f"https://{authority}{target}")
    if case.https_port == 443:
        want = [Received("GET", target, HOST_NAME, 443, "127.0.0.1", 200)] * VALIDATIONS
        if received != want:
            problems.append(f"the HTTPS service received {received}, not {want}")
    return problems


def check_certificate(path, root):
    """The chain the client saved: its certificate names the host alone, and
    this run's pebble root verifies it for that host."""
    check(os.path.isfile(path), f"the client saved no certificate at {path}")
    san = run_tool([tool("openssl"), "x509", "-in", path, "-noout", "-ext", "subjectAltName"])
    names = [n.strip() for line in san.splitlines()[1:] for n in line.split(",")]
    check_equal(names, [f"DNS:{HOST_NAME}"], "names in the certificate")
    verified = run_tool([tool("openssl"), "verify", "-CAfile", root, "-untrusted", path,
                             "-purpose", "sslserver", "-verify_hostname", HOST_NAME, path])
    check_equal(verified.strip(), f"{path}: OK", "openssl verify against pebble's root")


# ---------------------------------------------------------------- one test

class Context(ClientContext):
    """harness.https.Context, and the webroot the HTTPS service serves."""

    def __init__(self, scratch, cert, verbose):
        super().__init__(scratch, cert, verbose)
        self.webroot = os.path.join(scratch, "webroot")
        os.mkdir(self.webroot)


def run_inside(args):
    """The part that runs as pid 1 of the namespaces."""
    case = CASES[args.test]
    with inside_namespaces(CASE_LIMIT, "quillgate-acme-") as (syslog, scratch):
        print("  " + ", ".join(version_of(name) for name in ("pebble", *case.tools)), flush=True)
        private_files(scratch)
        cert, key = make_certificate(scratch)
        trust_only(scratch, cert)
        ctx = Context(scratch, cert, args.verbose)
        h = Harness(args.binary, None, syslog, scratch)
        service = HttpsService(cert, key, webroot=ctx.webroot)
        pebble = Pebble(scratch, cert, key)
        try:
            for port in HTTPS_PORTS:
                wait_for_listener(port, 10.0)
            with pebble.running(), Capture(scratch).running() as capture, h.daemon(
                    () if case.https_port == 443 else (str(case.https_port),),
                    invoker_limit=DAEMON_START_LIMIT, listen_limit=DAEMON_START_LIMIT):
                try:
                    saved, client_error = case.client(ctx), None
                except Failure as e:
                    saved, client_error = None, e
                conns = capture.new_connections()
                if ctx.verbose:
                    print(describe_port_80(conns), flush=True)
                received = service.take()
                problems = check_validations(case, pebble, conns, received)
                if case.https_port == 443:
                    if client_error is not None:
                        problems.insert(0, str(client_error))
                    check(not problems, "\n".join(problems))
                    check_certificate(saved, pebble.root(scratch))
                else:
                    check(not problems, "\n".join(problems))
                    # Only what the daemon sent is asserted here; see the docstring.
                    print(f"  pebble followed the 301 to port {case.https_port}; the client "
                          + ("saved a certificate" if client_error is None else
                             f"failed: {str(client_error).splitlines()[0]}") + " (not checked)",
                          flush=True)
            if service.errors:
                print("  HTTPS service errors:\n    " + "\n    ".join(service.errors[:10]),
                      flush=True)
        finally:
            service.close()
        left = syslog.take()
        check(not left, f"the daemon logged unexpectedly: {left!r}")


def ensure_ready(case):
    ensure_installed({**COMMON_TOOLS, "pebble": "pebble", **case.tools})
    if case.client is uacme and not os.access(UACME_HOOK, os.X_OK):
        raise Skip(f"uacme's hook script {UACME_HOOK} is missing")


def add_options(parser):
    parser.add_argument("--verbose", action="store_true", help="show every port-80 connection")


def main(argv):
    return run_runner(argv, __file__, __doc__, "test", CASES, run_inside,
                          prepare=lambda args: ensure_ready(CASES[args.test]),
                          add_arguments=add_options)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
