#!/usr/bin/env python3
"""Soak test for quillgate under hostile clients.

The real daemon runs as in the end-to-end tests (private network, mount and
PID namespaces, /dev/log captured by this runner; the helpers come from the
test harness, tests/harness/), and soak_client drives 100,000 connections at it, up to
1,000 open at once: complete heads in many forms, heads in one-byte
segments, heads over 2047 bytes, raw bytes and zero bytes, silent clients
that the 4 s alarm must cut off, and clients that reset at once. Every
complete head must get exactly its redirect. Afterwards the daemon must have
no worker left, there must be no zombie, the daemon must hold the same
descriptors and the same memory as before, still answer, and have logged
nothing.

    soak.py --binary QUILLGATE --client SOAK_CLIENT [--count N]
            [--concurrency N] [--seed N] [--crowd N] [--crowd-every N]
            [--gate N] [--mix kind=weight,...] [--time-limit SECONDS]
            [--https-port PORT]

By hand, with the test harness on Python's path (CTest sets it): PYTHONPATH=tests.

Exit status: 0 passed, 1 failed, 2 usage error, 77 skipped.
"""

import argparse
import resource
import subprocess
import sys
import threading
import time

from harness.checks import Failure, check, check_equal
from harness.client import check_redirect, request
from harness.daemon import Harness
from harness.namespaces import inside_namespaces, make_absolute_executables, run_and_report
from harness.processes import (all_processes, background, children_of, fd_targets, is_alive,
                               reap_orphans, status_field, wait_until)

WARM_UP_COUNT = 200      # connections before the first measurement (see warm_up)
WORKERS_GONE_LIMIT = 10  # s after the last client: every worker dies within 4 s of its start
SAMPLE_INTERVAL = 0.05   # s between two counts of the daemon's workers


def children_pids(pid):
    """The daemon's children, in one read (a scan of /proc takes too long
    with a thousand workers to sample often)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return f.read().split()
    except OSError:
        return []


class WorkerSampler(threading.Thread):
    """Counts the daemon's children every SAMPLE_INTERVAL and keeps the peak."""

    def __init__(self, daemon):
        super().__init__(daemon=True)
        self.pid = daemon
        self.peak = 0
        self.samples = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(SAMPLE_INTERVAL):
            self.peak = max(self.peak, len(children_pids(self.pid)))
            self.samples += 1

    def stop(self):
        self.done.set()
        self.join(timeout=5)


def memory(pid):
    """VmRSS and the fields of smaps_rollup, in kB."""
    figures = {"VmRSS": int(status_field(pid, "VmRSS")[0])}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            fields = line.split()
            if len(fields) == 3 and fields[2] == "kB":
                figures[fields[0].rstrip(":")] = int(fields[1])
    return figures


def snapshot(pid):
    return {"fds": fd_targets(pid), "memory": memory(pid)}


def netstat():
    """Counters of /proc/net/netstat (this namespace's) that tell whether the
    listen backlog overflowed."""
    wanted = ("ListenOverflows", "ListenDrops", "TCPReqQFullDoCookies", "SyncookiesFailed")
    counters = {}
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        for name, value in zip(names.split()[1:], values.split()[1:]):
            if name in wanted:
                counters[name] = int(value)
    return counters


def run_client(args, extra):
    """Run soak_client to the end; its table goes to our standard output."""
    argv = [args.client, "--seed", str(args.seed), *extra]
    if args.https_port is not None:
        argv += ["--https-port", str(args.https_port)]
    sys.stdout.flush()
    with background(argv) as client:
        try:
            return client.wait(timeout=args.time_limit + 120)
        except subprocess.TimeoutExpired:
            raise Failure(f"soak_client still running {args.time_limit + 120}s after it started") \
                from None


def wait_for_no_workers(daemon, limit):
    try:
        wait_until("the daemon's workers to go away", lambda: not children_pids(daemon), limit)
    except Failure:
        left = [(p.pid, p.state) for p in children_of(daemon)]
        raise Failure(f"{len(left)} children of the daemon left {limit}s after the last client "
                      f"(pid, state): {left[:20]}") from None


def warm_up(args, daemon):
    """A few connections before the first measurement: the daemon's first
    accept and fork fault in pages of the C library's code and data that it
    had not touched yet, which would show as growth that is not a leak."""
    status = run_client(args, ["--count", str(WARM_UP_COUNT), "--crowd", "0",
                               "--mix", "whole=1,bytewise=0,oversize=1,binary=1,zero=1,"
                                        "silent=0,reset=1"])
    check_equal(status, 0, "soak_client exit status in the warm-up")
    wait_for_no_workers(daemon, WORKERS_GONE_LIMIT)


def compare_memory(before, after):
    """The daemon allocates nothing per connection, so its anonymous memory
    (stack, data, bss) must be the same page for page: that is where a leak
    shows. Its resident total (Rss from smaps_rollup, which walks the page
    tables, and VmRSS) must not grow either: file-backed pages (the binary
    and the C library) only grow by faulting in code not run before, and the
    warm-up has run every path the daemon has. They may shrink, as the kernel
    can reclaim clean file pages under memory pressure; that is no leak.
    Pss_File is not compared: it divides shared library pages among every
    process on the machine that maps them, so it moves with other people's
    processes (runs here saw it move by up to 50 kB between two snapshots)."""
    problems = []
    for field in ("Anonymous", "Pss_Anon", "Pss_Shmem", "Swap"):
        if field in before and before[field] != after.get(field):
            problems.append(f"{field} {before[field]} kB before, {after.get(field)} kB after")
    for field in ("Rss", "VmRSS", "Private_Dirty"):
        if after[field] > before[field]:
            problems.append(f"{field} grew from {before[field]} kB to {after[field]} kB")
    check(not problems, "daemon memory changed: " + "; ".join(problems))


def describe_memory(m):
    return (f"VmRSS {m['VmRSS']} kB, Rss {m['Rss']} kB, Pss {m['Pss']} kB "
            f"(anon {m.get('Pss_Anon', '?')}, file {m.get('Pss_File', '?')}), "
            f"Anonymous {m['Anonymous']} kB")


def soak(args, h):
    print(f"soak: {args.count} connections, up to {args.concurrency} open at once, waves of "
          f"{args.crowd} silent clients every {args.crowd_every}, seed {args.seed}")
    daemon = h.start([str(args.https_port)] if args.https_port is not None else [])
    warm_up(args, daemon)
    before = snapshot(daemon)
    counters_before = netstat()

    sampler = WorkerSampler(daemon)
    sampler.start()
    started = time.monotonic()
    usage_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    try:
        status = run_client(args, [
            "--count", str(args.count), "--concurrency", str(args.concurrency),
            "--crowd", str(args.crowd), "--crowd-every", str(args.crowd_every),
            "--gate", str(args.gate), "--time-limit", str(args.time_limit),
            *(["--mix", args.mix] if args.mix else [])])
        client_seconds = time.monotonic() - started
        usage_after = resource.getrusage(resource.RUSAGE_CHILDREN)
        wait_for_no_workers(daemon, WORKERS_GONE_LIMIT)
        workers_gone = time.monotonic() - started - client_seconds
    finally:
        sampler.stop()

    reap_orphans()
    zombies = [(p.pid, p.ppid, p.comm) for p in all_processes() if p.state == "Z"]
    after = snapshot(daemon)
    counters_after = netstat()
    check(is_alive(daemon), "the daemon died during the soak")

    print()
    print(f"duration              {client_seconds:.1f}s of clients, workers gone "
          f"{workers_gone:.1f}s later")
    print(f"client CPU            {usage_after.ru_utime - usage_before.ru_utime:.1f}s user, "
          f"{usage_after.ru_stime - usage_before.ru_stime:.1f}s system")
    print(f"peak workers          {sampler.peak} ({sampler.samples} samples)")
    print(f"zombies               {len(zombies)}")
    print(f"daemon descriptors    {len(before['fds'])} before, {len(after['fds'])} after")
    print(f"daemon memory before  {describe_memory(before['memory'])}")
    print(f"daemon memory after   {describe_memory(after['memory'])}")
    print("listen queue          " + ", ".join(
        f"{name} +{counters_after.get(name, 0) - value}"
        for name, value in counters_before.items()))

    check_equal(status, 0, "soak_client exit status (its table above shows what went wrong)")
    check(not zombies, f"zombies left (pid, ppid, comm): {zombies[:20]}")
    check_equal(after["fds"], before["fds"], "the daemon's descriptors")
    compare_memory(before["memory"], after["memory"])

    # Still serving, and still quiet.
    authority = b"after.example" if args.https_port in (None, 443) else \
        b"after.example:%d" % args.https_port
    check_redirect(request(b"GET /after-soak HTTP/1.1\r\nHost: after.example\r\n\r\n"),
                       b"https://" + authority + b"/after-soak", "request after the soak")
    logged = h.syslog.take()
    check(not logged, f"the daemon logged {len(logged)} messages: {logged[:5]!r}")
    print("system log            empty")
    h.stop(daemon)


def run_inside(args):
    with inside_namespaces(args.time_limit + 300, "quillgate-soak-") as (syslog, scratch):
        soak(args, Harness(args.binary, None, syslog, scratch))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True, help="the quillgate executable to test")
    parser.add_argument("--client", required=True, help="the soak_client executable")
    parser.add_argument("--count", type=int, default=100000, help="connections in all")
    parser.add_argument("--concurrency", type=int, default=1000, help="open at once, at most")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--crowd", type=int, default=900,
                        help="silent clients started in a row in each wave")
    parser.add_argument("--crowd-every", type=int, default=25000,
                        help="a wave at the start of every so many connections")
    parser.add_argument("--gate", type=int, default=10,
                        help="accept queue and handshakes in flight, at most (backlog is 16)")
    parser.add_argument("--mix", help="kind=weight,... for the connections outside the waves")
    parser.add_argument("--time-limit", type=int, default=720,
                        help="seconds after which no connection starts (those left fail)")
    parser.add_argument("--https-port", type=int, help="the daemon's argument")
    args = parser.parse_args(argv)
    if not make_absolute_executables(args, ("binary", "client")):
        return 2
    return run_and_report("soak", argv, __file__, args, run_inside)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
