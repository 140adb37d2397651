#!/usr/bin/env python3
"""End-to-end tests of the start helper's supervising mode, `run-unprivileged
--supervise`: for a service manager, the helper stays in the foreground while
the daemon that it starts detaches, passes signals on to it and ends with it.

Each case runs the real helper, as root, and the real daemon, as a user of the
case's own, in network, mount and PID namespaces made for that case alone
(tests/harness/namespaces.py); the runner is their pid 1 and reaps whatever
outlives the helper, which a case then sees.

    supervise.py --list
    supervise.py --binary QUILLGATE --helper RUN_UNPRIVILEGED [--emulator=WORD ...] CASE

Under an emulator (qemu-user, which refuses PR_SET_CHILD_SUBREAPER) the helper
must refuse to supervise: the case `refused` checks that there, and the others
skip (CMake registers only that one for another CPU).

Exit status: 0 passed, 1 failed, 2 usage error, 77 skipped.
"""

import os
import random
import shutil
import signal
import socket
import subprocess
import sys

from harness.checks import Failure, check, check_equal
from harness.client import HTTP_PORT, Client, check_redirect, request
from harness.daemon import (INVOKER_LIMIT, LISTEN_LIMIT, WORKER_END_LIMIT, Harness, c_library,
                            port_listens, sanitized)
from harness.namespaces import add_emulator_option, inside_namespaces, run_runner
from harness.processes import (REAPED, all_processes, background, children_of, cmdline,
                               is_alive, proc_stat, reap_orphans, run_tool, status_field, tool,
                               wait_until)
from harness.syslog import STRERROR

CASE_LIMIT = 110
GRACE = 5.0  # the helper's grace for a stop (start/helper.h: supervise_grace_seconds)
# What a helper that must end gets: the grace, and room beyond it on a busy machine.
END_LIMIT = GRACE + WORKER_END_LIMIT
NET_BIND_SERVICE = 1 << 10


# ---------------------------------------------------------------- the helper

class Supervision:
    """What a case works with: the harness, the helper, and the user that the
    daemon runs as, which /etc/passwd of this mount namespace alone has."""

    def __init__(self, h, helper):
        self.h = h
        self.helper = helper
        self.stderr_path = os.path.join(h.scratch, "helper.err")
        # RLIMIT_NPROC counts every process of a uid on the machine: one that
        # nothing else uses, and that no case running beside this one takes.
        self.uid = random.randint(300000, 399999)
        self.user = "quillgate-sv"
        for path, line in (("/etc/passwd", f"{self.user}:x:{self.uid}:{self.uid}::/:/bin/false"),
                           ("/etc/group", f"{self.user}:x:{self.uid}:")):
            copy = os.path.join(h.scratch, os.path.basename(path))
            shutil.copyfile(path, copy)
            with open(copy, "a") as f:
                f.write(line + "\n")
            run_tool([tool("mount"), "--bind", copy, path])

    def command(self, program=None, nproc=None, prefix=()):
        """The helper's command: what goes before it (strace), the emulator,
        the helper, its options, the user, and the program (the daemon)."""
        options = ["--supervise", *([f"--nproc={nproc}"] if nproc else [])]
        return [*prefix, *self.h.emulator, self.helper, *options, self.user,
                *(program or [self.h.binary])]

    def start(self, **kwargs):
        """The helper, running in the background (a context manager that ends
        it by its pid if the case has not)."""
        stderr = open(self.stderr_path, "wb")
        return background(self.command(**kwargs), stdout=stderr, stderr=stderr)

    def said(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_daemon(self, helper):
        """The daemon, once it listens: the one process of the binary, the
        helper's child."""
        daemon = wait_until("the daemon to listen on port 80",
                            lambda: helper.poll() is not None or self.h.listening_daemon(),
                            LISTEN_LIMIT)
        check(helper.poll() is None,
              f"the helper ended with {helper.returncode}; it said {self.said()!r}")
        check_equal(self.h.live_daemons(), [daemon], "the daemons running")
        return daemon

    def end_status(self, helper, limit=END_LIMIT):
        """The helper's exit status, once it has ended, and nothing of the daemon
        is left: no process of the binary, nor one that the runner reaped
        because it outlived the helper."""
        try:
            status = helper.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            raise Failure(f"the helper had not ended after {limit}s; it said "
                          f"{self.said()!r}") from None
        left = [(p.pid, p.state) for p in all_processes() if p.comm == self.h.comm]
        check(not left, f"processes of the daemon are left (pid, state): {left}")
        reap_orphans()
        orphans = [pid for pid, (comm, _) in REAPED.items() if comm == self.h.comm]
        check(not orphans, f"processes of the daemon outlived the helper: {orphans}")
        return status


def capabilities(pid, field):
    return int(status_field(pid, field)[0], 16)


def process_limit(pid):
    """RLIMIT_NPROC of the process, soft and hard, as /proc shows it."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max processes"):
                return line.split()[2:4]
    raise Failure(f"/proc/{pid}/limits has no Max processes")


def hold_worker(h, daemon):
    """A silent client, and the worker that the daemon forked for it."""
    client = Client()
    worker = wait_until("a worker for the silent client",
                        lambda: children_of(daemon) and h.worker_for(client, daemon),
                        LISTEN_LIMIT)
    return client, worker


# ---------------------------------------------------------------- cases

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def native(fn):
    """A case that needs the kernel's subreaper, which qemu-user refuses."""
    def run(s):
        s.h.require_native("qemu-user refuses PR_SET_CHILD_SUBREAPER, which supervising needs")
        fn(s)
    run.__name__ = fn.__name__
    run.__doc__ = fn.__doc__
    return run


@case
@native
def adoption(s):
    """Started with --nproc=3, the helper adopts the daemon that the program
    leaves, with no pid file to read (the daemon writes none, and the helper,
    as the user with no capability, could not write one in /run): the daemon
    is its child, in a session and process group that are neither the
    helper's nor its own pid, and the only process of the binary. The helper
    waits with the user's ids, no capability but CAP_NET_BIND_SERVICE in its
    bounding set, and no new privileges; the daemon holds that capability
    alone. Both have RLIMIT_NPROC 4, the daemon's 3 and the helper's own slot:
    two silent clients get a worker each, a third client is closed
    unanswered, and the daemon goes on."""
    h = s.h
    with s.start(nproc=3) as helper:
        daemon = s.wait_daemon(helper)
        stat = proc_stat(daemon)
        check_equal(stat.ppid, helper.pid, "the daemon's parent")
        check(os.getsid(daemon) == os.getpgid(daemon) not in (daemon, os.getsid(helper.pid)),
              f"the daemon's session {os.getsid(daemon)} and group {os.getpgid(daemon)}: "
              f"the helper's session is {os.getsid(helper.pid)}")
        for who, pid in (("helper", helper.pid), ("daemon", daemon)):
            check_equal(status_field(pid, "Uid"), [str(s.uid)] * 4, f"the {who}'s uids")
            check_equal(status_field(pid, "Gid"), [str(s.uid)] * 4, f"the {who}'s gids")
            check_equal(status_field(pid, "Groups"), [], f"the {who}'s supplementary groups")
            check_equal(status_field(pid, "NoNewPrivs"), ["1"], f"the {who}'s NoNewPrivs")
            check_equal(capabilities(pid, "CapBnd"), NET_BIND_SERVICE, f"the {who}'s CapBnd")
            check_equal(process_limit(pid), ["4", "4"], f"the {who}'s RLIMIT_NPROC")
        for field in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
            check_equal(capabilities(helper.pid, field), 0, f"the helper's {field}")
            check_equal(capabilities(daemon, field), NET_BIND_SERVICE, f"the daemon's {field}")
        if not sanitized(h.binary):
            check_equal(status_field(daemon, "Seccomp"), ["2"], "the daemon's Seccomp")
        check_redirect(request(b"GET /adopted HTTP/1.1\r\n\r\n"), b"https://localhost/adopted",
                       "a request to the adopted daemon")
        # That request's worker holds a slot until it has ended, which on a busy machine can be
        # after the silent clients below have come.
        wait_until("the worker of that request to end", lambda: not children_of(daemon),
                   WORKER_END_LIMIT)

        with Client() as first, Client() as second:
            wait_until("two workers", lambda: len(children_of(daemon)) == 2, LISTEN_LIMIT)
            reply = request(b"GET /full HTTP/1.1\r\n\r\n")
            check_equal(reply.data, b"", "bytes for a client past the cap")
            check(reply.end in ("eof", "reset"), "a client past the cap was left open")
            check(is_alive(daemon), "the daemon ended at the cap")
        wait_until("the workers to end", lambda: not children_of(daemon), WORKER_END_LIMIT)
        check_redirect(request(b"GET /again HTTP/1.1\r\n\r\n"), b"https://localhost/again",
                       "a request once the clients have gone")
        helper.send_signal(signal.SIGTERM)
        check_equal(s.end_status(helper), 0, "the helper's status after a stop")


# Who is sent which signal, in order -> the helper's status. Meanwhile a worker
# serves a silent client, and is left when the daemon ends.
ENDS = [
    ("a SIGKILL of the daemon", [("daemon", signal.SIGKILL)], 137),
    ("a TERM that the helper did not pass on", [("daemon", signal.SIGTERM)], 143),
    ("a stop: TERM to the helper", [("helper", signal.SIGTERM)], 0),
    ("INT to the helper", [("helper", signal.SIGINT)], 130),
    ("HUP, which the daemon ignores, then TERM",
     [("helper", signal.SIGHUP), ("helper", signal.SIGTERM)], 0),
]


@case
@native
def ends(s):
    """However the daemon ends, the helper reaps it and every worker it left,
    and then ends with the daemon's status: 128 + N for signal N, 0 after a
    TERM that it passed on. A signal to the helper goes to the daemon and its
    workers; HUP, which they ignore, leaves the daemon serving."""
    h = s.h
    problems = []
    for name, signals, expected in ENDS:
        try:
            with s.start() as helper:
                daemon = s.wait_daemon(helper)
                client, _ = hold_worker(h, daemon)
                with client:
                    for i, (who, signal_number) in enumerate(signals):
                        os.kill(helper.pid if who == "helper" else daemon, signal_number)
                        if i < len(signals) - 1:
                            check_redirect(request(b"GET /on HTTP/1.1\r\n\r\n"),
                                           b"https://localhost/on", f"{name}: a request after")
                    check_equal(s.end_status(helper), expected, f"{name}: the helper's status")
        except Failure as e:
            problems.append(str(e))
            h.kill_leftovers()
        REAPED.clear()
    check(not problems, "\n".join(problems))


@case
@native
def early_signal(s):
    """A TERM that comes before the adoption, while the program (here a script
    that waits, then executes the daemon) has not yet started to detach, is
    held and passed on once the daemon is adopted: the script is not ended by
    it, and the helper ends with 0, the daemon having ended of the TERM."""
    h = s.h
    folder = os.path.join(h.scratch, "late")
    os.mkdir(folder)
    os.chmod(h.scratch, 0o755)  # the user's script and fifo are in it
    fifo = os.path.join(folder, "go")
    os.mkfifo(fifo)
    os.chmod(fifo, 0o666)
    script = os.path.join(folder, "late-start")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nread -r go <{fifo}\nexec "$@"\n')
    os.chmod(script, 0o755)
    with s.start(program=[script, h.binary]) as helper:
        waiting = wait_until("the program to wait", lambda: [
            p.pid for p in children_of(helper.pid) if cmdline(p.pid)[1:2] == [script]],
            LISTEN_LIMIT)
        helper.send_signal(signal.SIGTERM)
        # The signal is the helper's until it takes it: once taken, the helper is
        # still there, holding it.
        term = 1 << (signal.SIGTERM - 1)
        wait_until("the helper to take the TERM",
                   lambda: not int(status_field(helper.pid, "ShdPnd")[0], 16) & term, LISTEN_LIMIT)
        check(helper.poll() is None, f"the helper ended of the early TERM ({helper.returncode})")
        check(is_alive(waiting[0]), "the program was ended before the adoption")
        # Opened for reading and writing, the fifo takes the line whether or not the script
        # has opened it yet, and keeps it until the script reads it.
        go = os.open(fifo, os.O_RDWR)
        try:
            os.write(go, b"go\n")
            check_equal(s.end_status(helper), 0, "the helper's status")
        finally:
            os.close(go)


@case
@native
def port_taken(s):
    """With port 80 held, the daemon logs why it cannot listen and ends, and the
    helper ends at once with status 1, leaving nothing."""
    h = s.h
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", HTTP_PORT))
        taken.listen(1)
        with s.start() as helper:
            check_equal(s.end_status(helper, INVOKER_LIMIT), 1, "the helper's status")
    libc = c_library(h.binary)
    h.syslog.check_single_error(libc, f"quillgate: bind port 80: {STRERROR['EADDRINUSE'][libc]}")


@case
@native
def killed_after_detach(s):
    """A daemon killed at its first call after it has detached (strace kills it
    as it enters chdir, to move to /) is reaped at once, and the helper ends
    with 137 straight away."""
    h = s.h
    prefix = (tool("strace"), "-f", "-qq", "-o", os.path.join(h.scratch, "strace"),
              "-e", "trace=chdir", "-e", "inject=chdir:signal=SIGKILL")
    with s.start(prefix=prefix) as helper:
        check_equal(s.end_status(helper, INVOKER_LIMIT), 137, "the helper's status")


@case
@native
def fork_failure(s):
    """With --nproc=1 the helper and the program's first process fill the
    user's two slots: the program's fork fails, and it ends with 0 and leaves
    no daemon. The helper sees at once that it has no child left, says so, and
    ends with 1."""
    with s.start(nproc=1) as helper:
        check_equal(s.end_status(helper, INVOKER_LIMIT), 1, "the helper's status")
    check(" left no daemon: a fork of its start failed" in s.said(),
          f"the helper said {s.said()!r}")
    check(not port_listens(), "something listens on port 80")


@case
def refused(s):
    """Where the kernel refuses PR_SET_CHILD_SUBREAPER (under qemu-user, or
    here as strace makes the call fail), the helper says so and ends with 1
    before it runs anything."""
    h = s.h
    prefix = ()
    if not h.emulator:
        prefix = (tool("strace"), "-qq", "-o", os.path.join(h.scratch, "strace"),
                  "-e", "trace=prctl", "-e", "inject=prctl:error=EINVAL:when=1")
    with s.start(prefix=prefix) as helper:
        check_equal(s.end_status(helper, INVOKER_LIMIT * h.slowdown), 1, "the helper's status")
    said = s.said()
    check(said.startswith("run-unprivileged: not started: it cannot supervise the daemon: "
                          "PR_SET_CHILD_SUBREAPER: "), f"the helper said {said!r}")
    check(not port_listens(), "something listens on port 80")
    if not h.emulator:
        with open(os.path.join(h.scratch, "strace")) as f:
            calls = f.read()
        check("PR_SET_CHILD_SUBREAPER" in calls.splitlines()[0],
              f"the first prctl was not the subreaper's:\n{calls}")


# ---------------------------------------------------------------- main

def run_inside(args):
    """The part that runs as pid 1 of the namespaces."""
    check(args.helper is not None, "--helper is required")
    with inside_namespaces(CASE_LIMIT, "quillgate-supervise-") as (syslog, scratch):
        h = Harness(args.binary, None, syslog, scratch, args.emulator)
        CASES[args.case](Supervision(h, args.helper))
        left = syslog.take()
        check(not left, f"logged unexpectedly: {left!r}")


def add_options(parser):
    parser.add_argument("--helper", help="the start helper, run-unprivileged")
    add_emulator_option(parser)


def main(argv):
    return run_runner(argv, __file__, __doc__, "case", CASES, run_inside,
                      add_arguments=add_options, executables=("binary", "helper"))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
