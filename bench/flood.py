#!/usr/bin/python3
"""A flood of silent clients against the daemon's process limit, measured; and what a worker costs.

    bench/flood [--quillgate BINARY] [--slots N,...] [--rates R,...] [--seconds S] [--memory-only]
                [--methods M,...]

Run as root on Debian. The daemon (the release build as it ships, built into build/bench unless
--quillgate names one) runs as a user of no account on this machine holding only
CAP_NET_BIND_SERVICE, with RLIMIT_NPROC standing in for the systemd unit's TasksMax=: the daemon
and N workers (--slots; by default TasksMax= of dist/quillgate.service.in less one), in network
and pid namespaces of its own, on port 80 of a private loopback; nothing is sent to any other
address. For each number of slots it prints:

  - the memory of the daemon at rest, and with every slot held (the cap) by a silent client, then
    by one that sent a head that never ends: Rss, Pss, private pages and page tables of each
    process (smaps_rollup, status), the kernel stacks (the growth of KernelStack in /proc/meminfo,
    machine-wide, so other processes starting or ending blur it a little), and what a memory
    control group that holds the daemon is charged, kernel memory included (the task, its kernel
    stack, page tables, the socket's share), which is what the systemd unit's group pays. The
    per-worker figure is the difference over the number of workers. This part alone, a few
    seconds a number of slots, is all that --memory-only measures;
  - for each rate (--rates, silent connections opened per second for --seconds, by default
    0.5, 0.75, 1, 1.25 and 2 times N / 4 s), the share of probes (a real request every 0.1 s)
    that got no answer: over the whole run, and after the first 8 s, when the swings of a start
    from no worker have settled. A worker lives at most 4 s, so N / 4 s is the rate that could
    hold every slot. The silent connections are spaced evenly, then at random (exponential
    gaps, as many clients that do not know of each other: the share refused is then Erlang's
    loss formula, printed beside it); and last, a client holds N of them and opens another as
    soon as the daemon closes one, as an attacker who watches them would, its rate measured.

Then, for each of the shipped scripts that start the daemon (--methods: init-script, the init
script under BusyBox's sh; openrc, the OpenRC script; start-daemon, scripts/start-daemon; by
default all three unless --memory-only), the daemon as that script starts it, with the cap the
script sets by default for the machine's memory, which it names at start (TasksMax= of the unit
on a machine of 512 MiB and more), in a throwaway root as the install tests make it
(bench/start_method.sh): the workers that 700 silent connections about 500 a second held at
most (tests/harness/flood.py, which fails unless that is the cap less the daemon, a client then
is closed unanswered, and one after the flood gets its redirect), and the memory its control
group was charged at rest and at the cap, against the budget of 32 MiB the cap comes from.

Evenly spaced, a flood's arrivals keep step with the ends of the workers that it started 4 s
before, and how much a rate refuses then swings with the fraction of rate × 4 s: the time of the
arrivals matters as much as their number. Bounded in time: about 2 × (S + 5) s a rate, and
S + 5 s for the watching client. It prints the tables in Markdown; bench/results/choices.md
keeps those that settings of the unit rest on. Exit status: 0 done, 1 failed, 77 skipped (no root
or no namespaces).
"""

import argparse
import json
import os
import random
import re
import resource
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from control_group import ControlGroup
from harness.checks import SKIPPED, Failure, Skip
from harness.client import request
from harness.daemon import c_library, daemon_and_workers, executes, port_listens
from harness.flood import flood_to_cap, silent_connection
from harness.namespaces import loopback_up, namespace_command, require_namespaces
from harness.processes import TRACKED, reap_orphans

BENCH_DIR = os.path.dirname(os.path.realpath(__file__))
SOURCE_DIR = os.path.dirname(BENCH_DIR)

HOST = "127.0.0.1"
SERVICE_USER = 61741       # a uid of no account here: the process limit counts its processes
WORKER_LIFE = 4.0          # seconds: how long a worker may wait for its client
PROBE_INTERVAL = 0.1       # seconds between two probes
STEADY_AFTER = 2 * WORKER_LIFE  # seconds: from empty, the busy workers swing for a while
PROBE_LIMIT = 3.0          # a probe with no whole answer by then counts as unanswered
LATE = 1.0                 # an answer slower than this came after a dropped SYN was sent again
SETTLE_LIMIT = WORKER_LIFE + 2.0
SHAPES = ("even", "random")  # how the silent connections are spaced in time
METHODS = ("init-script", "openrc", "start-daemon")  # the shipped scripts that start the daemon
BUDGET_KB = 32 * 1024      # the memory the cap is worked out from: the daemon and every worker


def log(message):
    print(message, file=sys.stderr, flush=True)


# ------------------------------------------------------------------ inside the namespaces

def processes_of(binary):
    """The pids running BINARY: (the daemon, [its workers])."""
    return daemon_and_workers(executes(binary))


def process_memory(pid):
    """kB of Rss, Pss, private pages and page tables of one process, or None once it ended."""
    fields = {}
    try:
        for name in (f"/proc/{pid}/smaps_rollup", f"/proc/{pid}/status"):
            with open(name) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 2 and parts[1].isdigit():
                        fields[parts[0].rstrip(":")] = int(parts[1])
    except OSError:
        return None
    return {"rss": fields.get("Rss", 0), "pss": fields.get("Pss", 0),
            "private": fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0),
            "page_tables": fields.get("VmPTE", 0)}


def kernel_stacks_kb():
    """The kernel stacks of every task on the machine, in KiB."""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("KernelStack:"):
                return int(line.split()[1])
    return None


def start_daemon(binary, slots, group):
    """The daemon as the unit runs it: an unprivileged user with only CAP_NET_BIND_SERVICE, here
    with RLIMIT_NPROC for TasksMax=: the daemon and SLOTS workers."""

    def limit():
        resource.setrlimit(resource.RLIMIT_NPROC, (slots + 1, slots + 1))
        group.enter()

    subprocess.run(
        ["setpriv", f"--reuid={SERVICE_USER}", f"--regid={SERVICE_USER}", "--clear-groups",
         "--no-new-privs", "--inh-caps=-all,+net_bind_service",
         "--ambient-caps=-all,+net_bind_service", "--bounding-set=-all,+net_bind_service",
         binary],
        preexec_fn=limit, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 5
    while not port_listens():
        if time.monotonic() > deadline:
            raise Failure("the daemon does not listen")
        time.sleep(0.01)
    # The session leader between the daemon's two forks ends as this process's child; left a
    # zombie, it would take a slot.
    time.sleep(0.1)
    reap_orphans()
    daemon, _ = processes_of(binary)
    if daemon is None:
        raise Failure("no daemon found")
    return daemon


def settle(binary):
    """Waits until no worker is left."""
    deadline = time.monotonic() + SETTLE_LIMIT
    while processes_of(binary)[1] and time.monotonic() < deadline:
        reap_orphans()
        time.sleep(0.05)
    left = processes_of(binary)[1]
    if left:
        states = []
        for pid in left:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except OSError:
                states.append("gone")
        raise Failure(f"workers outlived their {WORKER_LIFE:g} s: {left} in states {states}")


def probe():
    """A real request on a new connection: (seconds, "answered", "closed" unanswered, or
    "none" when nothing came back within the limit)."""
    began = time.monotonic()
    try:
        reply = request(f"GET /probe HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode(),
                        limit=PROBE_LIMIT, connect_limit=PROBE_LIMIT)
    except socket.timeout:
        return time.monotonic() - began, "none"
    except OSError:
        return time.monotonic() - began, "closed"  # refused or reset
    if reply.end == "timeout":
        return time.monotonic() - began, "none"
    if reply.end == "reset":
        return time.monotonic() - began, "closed"
    answer = reply.data
    if answer.startswith(b"HTTP/1.1 301 ") and f"https://{HOST}/probe".encode() in answer:
        return time.monotonic() - began, "answered"
    if not answer:
        return time.monotonic() - began, "closed"
    raise Failure(f"a wrong answer: {answer[:200]!r}")


# What a client that holds a worker sends: nothing, or a head that never ends (the worker has
# then read it into its buffer, and touched that part of its stack).
HOLDERS = {"silent": b"", "partial head": b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 1900}


def hold_every_slot(binary, slots, group, sends):
    """Memory at rest, then with every slot held by a client that sends SENDS and no more; and
    that one client more is closed unanswered while they are held."""
    daemon, _ = processes_of(binary)
    rest = process_memory(daemon)
    rest_charged = group.charged_kb()
    rest_stacks = kernel_stacks_kb()
    # Opened a little apart, without waiting on each: one after the other, connects outrun the
    # daemon's forks and overflow the backlog of 16, and each SYN dropped then costs a second.
    clients = []
    for _ in range(slots):
        client = silent_connection()
        if client is None:
            raise Failure("cannot connect")
        clients.append(client)
        time.sleep(0.002)
    deadline = time.monotonic() + 2
    waiting = list(clients)
    while waiting and time.monotonic() < deadline:
        sel = selectors.DefaultSelector()
        for client in waiting:
            sel.register(client, selectors.EVENT_WRITE)
        for key, _ in sel.select(timeout=0.05):
            key.fileobj.setblocking(True)
            key.fileobj.sendall(sends)
            waiting.remove(key.fileobj)
        sel.close()
    while len(processes_of(binary)[1]) < slots and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)  # every worker has read what was sent
    _, workers = processes_of(binary)
    if len(workers) != slots:
        raise Failure(f"{slots} clients hold {len(workers)} workers")
    held = [m for m in (process_memory(pid) for pid in workers) if m]
    cap_daemon = process_memory(daemon)
    cap_charged = group.charged_kb()
    cap_stacks = kernel_stacks_kb()
    beyond = probe()[1]
    for client in clients:
        client.close()
    settle(binary)
    if beyond != "closed":
        raise Failure(f"a client beyond the {slots} slots was not closed unanswered: {beyond}")
    figures = {"daemon_rest": rest, "daemon_at_cap": cap_daemon,
               "worker_mean": {k: statistics.mean(m[k] for m in held) for k in held[0]},
               "charged_rest_kb": rest_charged, "charged_cap_kb": cap_charged}
    if rest_stacks is not None and cap_stacks is not None:
        figures["kernel_stack_per_worker_kb"] = (cap_stacks - rest_stacks) / slots
    if rest_charged is not None and cap_charged is not None:
        figures["charged_per_worker_kb"] = (cap_charged - rest_charged) / slots
    return figures


def erlang_b(offered, servers):
    """The share of the time that every one of SERVERS is busy when clients arrive at random
    (Poisson) and each holds one for a while, OFFERED being the rate times that while: the share
    of probes that then find no worker. Erlang's loss formula, by its recurrence."""
    blocking = 1.0
    for n in range(1, servers + 1):
        blocking = offered * blocking / (n + offered * blocking)
    return blocking


def flood(binary, rate, seconds, shape, slots):
    """RATE silent connections a second for SECONDS, each held until the daemon closes it, while
    a probe tries every PROBE_INTERVAL. SHAPE "even" spaces them evenly; "random" at random
    (exponential gaps, as many clients that do not know of each other); "reopening" ignores
    RATE: it holds SLOTS connections and opens another as soon as the daemon closes one, as an
    attacker who watches them would, and its rate is what that took."""
    results = []
    lock = threading.Lock()

    def one_probe(started):
        elapsed, outcome = probe()
        with lock:
            results.append((started, elapsed, outcome))

    gaps = random.Random(f"{rate} {shape}")  # the same arrivals on every run
    sel = selectors.DefaultSelector()
    opened = {}            # socket -> when it was opened
    held_times = []        # how long the daemon's side kept each closed one open
    probers = []
    peak_workers = 0
    next_probe = next_sample = 0
    probes = round(seconds / PROBE_INTERVAL)
    next_flood = 0.0
    floods = 0
    began = time.monotonic()
    while True:
        now = time.monotonic() - began
        if now >= seconds and next_probe >= probes:
            break
        if shape == "reopening":
            # As many as there are slots, each opened again as soon as the daemon closes it;
            # the first ones spread over a worker's life, as a burst would overflow the backlog.
            while now < seconds and len(opened) < min(slots, slots * now / WORKER_LIFE + 1):
                s = silent_connection()
                if s:
                    opened[s] = now
                    sel.register(s, selectors.EVENT_READ)
                floods += 1
        elif next_flood < seconds and now >= next_flood:
            s = silent_connection()
            if s:
                opened[s] = now
                sel.register(s, selectors.EVENT_READ)
            floods += 1
            next_flood += gaps.expovariate(rate) if shape == "random" else 1 / rate
        if next_probe < probes and now >= next_probe * PROBE_INTERVAL:
            t = threading.Thread(target=one_probe, args=(now,))
            t.start()
            probers.append(t)
            next_probe += 1
        if now >= next_sample * 0.1:
            peak_workers = max(peak_workers, len(processes_of(binary)[1]))
            next_sample += 1
        upcoming = min(next_flood if shape != "reopening" else seconds,
                       next_probe * PROBE_INTERVAL, seconds)
        # Waiting is watching: a silent client that the daemon closed is seen at once.
        for key, _ in sel.select(timeout=max(0.0, min(0.005, upcoming - now))):
            try:
                ended = key.fileobj.recv(1) == b""
            except OSError:
                ended = True  # reset
            if ended:
                held_times.append(time.monotonic() - began - opened.pop(key.fileobj))
                sel.unregister(key.fileobj)
                key.fileobj.close()
    for t in probers:
        t.join()
    still_open = len(opened)
    for s in opened:
        s.close()
    sel.close()
    settle(binary)

    def share(rows):
        unanswered = sum(1 for _, _, outcome in rows if outcome != "answered")
        return unanswered / len(rows) if rows else None

    steady = [r for r in results if r[0] >= STEADY_AFTER]
    return {"rate": rate if shape != "reopening" else floods / seconds, "shape": shape,
            "silent_connections": floods,
            # Closed within a second: no worker. Held to the end, or closed by the worker's
            # alarm: one.
            "silent_without_worker": sum(1 for t in held_times if t < 1.0),
            "silent_with_worker": sum(1 for t in held_times if t >= 1.0) + still_open,
            "peak_workers": peak_workers, "probes": len(results),
            "probes_answered": sum(1 for r in results if r[2] == "answered"),
            "probes_answered_late": sum(1 for r in results if r[2] == "answered" and r[1] > LATE),
            "probes_closed": sum(1 for r in results if r[2] == "closed"),
            "probes_none": sum(1 for r in results if r[2] == "none"),
            "unanswered_share": share(results), "unanswered_share_steady": share(steady),
            "erlang_b": erlang_b(rate * WORKER_LIFE, slots) if shape == "random" else None}


def inside(args):
    loopback_up()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    group = ControlGroup("flood")
    binary = args.binary
    daemon = None
    try:
        daemon = start_daemon(binary, args.slots, group)
        time.sleep(1.0)  # the daemon at rest: its start-up pages handed back
        figures = {"slots": args.slots, "memory": {
            holder: hold_every_slot(binary, args.slots, group, sends)
            for holder, sends in HOLDERS.items()}, "floods": []}
        runs = [(rate, shape) for rate in args.rates for shape in SHAPES]
        for rate, shape in [] if args.memory_only else runs + [(None, "reopening")]:
            row = flood(binary, rate, args.seconds, shape, args.slots)
            log(f"  slots {args.slots}, {row['rate']:g}/s {shape}: "
                f"{row['unanswered_share_steady']:.0%} of probes unanswered after "
                f"{STEADY_AFTER:g} s ({row['unanswered_share']:.0%} in all), peak workers "
                f"{row['peak_workers']}")
            figures["floods"].append(row)
    finally:
        if daemon:
            try:
                os.kill(daemon, 15)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + SETTLE_LIMIT
        while any(processes_of(binary)) and time.monotonic() < deadline:
            reap_orphans()
            time.sleep(0.05)
        group.remove(wait=SETTLE_LIMIT)
    print(json.dumps(figures))


def inside_method(args):
    """The daemon as the script `args.method` starts it, flooded at its cap."""
    loopback_up()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # The throwaway root and its layers, on a tmpfs of this mount namespace; the folder under
    # it, the machine's, goes at the end.
    work = tempfile.mkdtemp(prefix="bench-flood-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", work], check=True)
    try:
        method_at_cap(args, work)
    finally:
        subprocess.run(["umount", "--lazy", work], check=False)
        os.rmdir(work)


def method_at_cap(args, work):
    """Starts the daemon as `args.method` does, in a throwaway root made in `work`, in a memory
    control group; floods it at its cap, and prints the figures as JSON."""
    helper = ["bash", os.path.join(BENCH_DIR, "start_method.sh")]
    where = [args.method, work, str(SERVICE_USER), args.stage, args.debs, args.source]
    prepared = subprocess.run([*helper, "prepare", *where], check=True, stdout=subprocess.PIPE,
                              text=True)
    binary = prepared.stdout.strip().splitlines()[-1]
    group = ControlGroup(f"flood-{args.method}")

    def run_script(action, **kwargs):
        """The script's words are shown when it fails (Debian's OpenRC, for one, complains of
        its own files at each step); returns them. Meanwhile the orphans that this pid 1 is
        given are reaped: supervise-daemon's stop waits until its supervisor, an orphan, is
        gone, zombies included."""
        with tempfile.TemporaryFile(mode="w+") as said:
            script = subprocess.Popen([*helper, action, *where], stdin=subprocess.DEVNULL,
                                      stdout=said, stderr=subprocess.STDOUT, text=True, **kwargs)
            TRACKED.add(script.pid)
            try:
                while script.poll() is None:
                    reap_orphans()
                    time.sleep(0.05)
            finally:
                TRACKED.discard(script.pid)
            said.seek(0)
            words = said.read()
        if script.returncode != 0:
            raise Failure(f"{args.method} {action} ended with {script.returncode}: {words}")
        return words

    try:
        # What the script runs is charged to the group; of it, only the daemon stays. The cap is
        # the one it names, worked out from the machine's memory.
        said = run_script("start", preexec_fn=group.enter)
        named = re.search(r"at most (\d+) processes", said)
        if named is None:
            raise Failure(f"{args.method} start names no cap: {said}")
        args.cap = int(named.group(1))
        deadline = time.monotonic() + 5
        while processes_of(binary)[0] is None or not port_listens():
            if time.monotonic() > deadline:
                raise Failure(f"{args.method}: no daemon listens")
            reap_orphans()
            time.sleep(0.05)
        time.sleep(1.0)  # the daemon at rest: its start-up pages handed back
        reap_orphans()
        rest = group.charged_kb()
        result = flood_to_cap(binary, args.cap, at_cap=group.charged_kb)
        run_script("stop")
    finally:
        group.remove(wait=SETTLE_LIMIT)
    print(json.dumps({"method": args.method, "cap": args.cap, "rest_kb": rest,
                      "connections": result["connections"],
                      "peak_workers": result["peak_workers"],
                      "cap_kb": result["at_cap"]}))


# ------------------------------------------------------------------ outside

BUILD_DIR = os.path.join(SOURCE_DIR, "build", "bench")
# The install tests' shell functions: fetching OpenRC, copying the sources.
INSTALL_LIB = os.path.join(SOURCE_DIR, "tests", "install", "lib.sh")


def build_quillgate():
    # The prefix /usr, as the service scripts installed in a throwaway root expect it.
    subprocess.run(["cmake", "--preset", "release", "-B", BUILD_DIR, "-DBUILD_TESTING=OFF",
                    "-DQUILLGATE_LIBC=musl", "-DCMAKE_INSTALL_PREFIX=/usr"],
                   check=True, cwd=SOURCE_DIR, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD_DIR, "--target", "quillgate", "-j2"], check=True,
                   cwd=SOURCE_DIR, stdout=subprocess.DEVNULL)
    return os.path.join(BUILD_DIR, "quillgate")


def unit_tasks_max():
    """TasksMax= of the systemd unit, the daemon and its workers: the most that the service
    scripts set, from the one line of dist/daemon_processes.sh that both take."""
    with open(os.path.join(SOURCE_DIR, "dist", "daemon_processes.sh")) as f:
        for line in f:
            if line.startswith("tasks_max_most="):
                return int(line.split("=", 1)[1])
    raise Failure("no tasks_max_most= in dist/daemon_processes.sh")


def prepare_methods(methods, binary, work):
    """What the start methods need, made outside the namespaces: DESTDIR installs of the bench's
    tree with the init script and with the OpenRC script (and `binary` as the daemon), OpenRC's
    packages, and a copy of the sources with the build that scripts/start-daemon makes (it
    builds before it starts, and the build is not what is measured). Returns (the installs by
    method, the packages' folder, the copy)."""
    stages = {}
    # sysv last: the tree stays configured as the build preset has it.
    for system, method in (("openrc", "openrc"), ("sysv", "init-script")):
        subprocess.run(["cmake", "-B", BUILD_DIR, f"-DQUILLGATE_INIT_SYSTEM={system}"],
                       check=True, cwd=SOURCE_DIR, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", BUILD_DIR, "-j2"], check=True,
                       stdout=subprocess.DEVNULL)
        stage = os.path.join(BUILD_DIR, f"stage-{system}")
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.run(["cmake", "--install", BUILD_DIR], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, DESTDIR=stage))
        shutil.copy(binary, os.path.join(stage, "usr", "sbin", "quillgate"))
        stages[method] = stage
    debs = os.path.join(BUILD_DIR, "openrc-debs")
    if "openrc" in methods:
        fetched = subprocess.run(
            ["bash", "-c", 'source "$1"; fetch_openrc "$2"', "-", INSTALL_LIB, debs], check=False)
        if fetched.returncode != 0:
            raise Failure(f"cannot download OpenRC: see {debs}.log")
    if "init-script" in methods and not shutil.which("busybox"):
        subprocess.run([os.path.join(SOURCE_DIR, "scripts", "install-deps"), "busybox"],
                       check=True)
    source = os.path.join(work, "src")
    if "start-daemon" in methods:
        copied = subprocess.run(
            ["bash", "-c", 'set -o pipefail; source "$1"; copy_sources "$2" "$3"', "-",
             INSTALL_LIB, SOURCE_DIR, source], check=False)
        if copied.returncode != 0:
            raise Failure("cannot copy the sources for scripts/start-daemon")
        subprocess.run([os.path.join(source, "scripts", "install-deps"), "cmake", "make", "g++",
                        "musl-dev"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--preset", "release", "-DBUILD_TESTING=OFF"], cwd=source,
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release", "--target", "quillgate",
                        "run-unprivileged"], cwd=source, check=True, stdout=subprocess.DEVNULL)
    return stages, debs, source


def fmt(value, digits=0):
    return "–" if value is None else f"{value:,.{digits}f}"


def report(results, binary_libc):
    print(f"quillgate on {binary_libc}.")
    print()
    print("| slots (TasksMax − 1) | clients holding the slots | daemon at rest: Pss / private / "
          "page tables | a worker: Rss / Pss / private / page tables | a worker's kernel stack | "
          "charged per worker, kernel included | charged at the cap, daemon included |")
    print("|--:|---|--:|--:|--:|--:|--:|")
    for r in results:
        for holder, m in r["memory"].items():
            d, w = m["daemon_rest"], m["worker_mean"]
            charged = m["charged_cap_kb"]
            print(f"| {r['slots']} | {holder} | {d['pss']} / {d['private']} / "
                  f"{d['page_tables']} kB | {fmt(w['rss'])} / {fmt(w['pss'])} / "
                  f"{fmt(w['private'])} / {fmt(w['page_tables'])} kB | "
                  f"{fmt(m.get('kernel_stack_per_worker_kb'))} kB | "
                  f"{fmt(m.get('charged_per_worker_kb'))} kB | "
                  f"{fmt(charged / 1024 if charged else None, 1)} MiB |")
    print()
    if not any(r["floods"] for r in results):
        return
    print(f"| slots | silent connections/s | spaced | probes unanswered after {STEADY_AFTER:g} s | "
          "in all | "
          "Erlang B | answered late (> 1 s) | peak workers | silent ones that got a worker |")
    print("|--:|--:|---|--:|--:|--:|--:|--:|--:|")
    for r in results:
        for f in r["floods"]:
            erlang = f"{f['erlang_b']:.0%}" if f["erlang_b"] is not None else "–"
            print(f"| {r['slots']} | {f['rate']:.3g} | {f['shape']} | "
                  f"{f['unanswered_share_steady']:.0%} | {f['unanswered_share']:.0%} | "
                  f"{erlang} | {f['probes_answered_late']} of {f['probes']} | "
                  f"{f['peak_workers']} | {f['silent_with_worker']} of "
                  f"{f['silent_connections']} |")
    print()
    for r in results:
        slots = r["slots"]
        watching = [f for f in r["floods"] if f["shape"] == "reopening"]
        half = rate_refusing(0.5, slots)
        line = f"{slots} slots (TasksMax={slots + 1}): "
        if watching:
            w = watching[0]
            line += (f"a client that opens another as soon as one is closed leaves "
                     f"{w['unanswered_share_steady']:.0%} of the probes unanswered with "
                     f"{w['rate']:.3g} silent connections/s (slots / {WORKER_LIFE:g} s = "
                     f"{slots / WORKER_LIFE:g}/s); ")
        at_cap = [f"{fmt(m['charged_cap_kb'] / 1024 if m['charged_cap_kb'] else None, 1)} MiB "
                  f"({holder})" for holder, m in r["memory"].items()]
        line += (f"arriving at random, half the probes go unanswered from {half:.3g}/s on "
                 f"(Erlang B). Memory at the cap, the daemon included: {', '.join(at_cap)}.")
        print(line)


def report_methods(rows):
    """The table of the start methods, and whether each stayed within the budget."""
    print(f"| started by | cap it named | silent connections | workers at the cap | "
          f"charged at rest | charged at the cap, daemon included | charged per worker | "
          f"within {BUDGET_KB // 1024} MiB |")
    print("|---|--:|--:|--:|--:|--:|--:|---|")
    for r in rows:
        rest, cap = r["rest_kb"], r["cap_kb"]
        per_worker = (cap - rest) / r["peak_workers"] if rest is not None and cap else None
        within = "–" if cap is None else ("yes" if cap <= BUDGET_KB else "NO")
        print(f"| {r['method']} | {r['cap']} | {r['connections']} | {r['peak_workers']} | "
              f"{fmt(rest / 1024 if rest is not None else None, 1)} MiB | "
              f"{fmt(cap / 1024 if cap else None, 1)} MiB | {fmt(per_worker)} kB | {within} |")
    print()


def rate_refusing(share, slots):
    """The rate of silent connections arriving at random that leaves SHARE of the probes
    unanswered, by Erlang's formula (bisection: the share grows with the rate)."""
    low, high = 0.0, 100.0 * slots
    for _ in range(60):
        middle = (low + high) / 2
        if erlang_b(middle * WORKER_LIFE, slots) < share:
            low = middle
        else:
            high = middle
    return high


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quillgate", help="use this binary instead of building one")
    parser.add_argument("--slots",
                        help="workers that the process limit allows, comma-separated "
                             "(by default as many as the systemd unit allows)")
    parser.add_argument("--rates", help="silent connections per second, comma-separated "
                                        "(by default 0.5, 0.75, 1, 1.25 and 2 times slots/4)")
    parser.add_argument("--seconds", type=float, default=20.0,
                        help="of each flood (20; the share after 8 s needs a few more)")
    parser.add_argument("--memory-only", action="store_true",
                        help="measure the memory of the daemon and its workers, and no flood")
    parser.add_argument("--methods",
                        help="the scripts that start the daemon to flood at their cap, "
                             f"comma-separated, of {', '.join(METHODS)} (by default all, "
                             "none with --memory-only), or none")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--binary", help=argparse.SUPPRESS)
    for hidden in ("--method", "--stage", "--debs", "--source"):
        parser.add_argument(hidden, help=argparse.SUPPRESS)
    args = parser.parse_args()
    try:
        if args.inside and args.method:
            inside_method(args)
            return 0
        if args.inside:
            args.slots = int(args.slots)
            args.rates = [float(r) for r in args.rates.split(",")]
            inside(args)
            return 0
        if args.slots is None:
            args.slots = str(unit_tasks_max() - 1)
        if args.methods is None:
            args.methods = "none" if args.memory_only else ",".join(METHODS)
        methods = [] if args.methods == "none" else args.methods.split(",")
        if not set(methods) <= set(METHODS):
            raise Failure(f"--methods: of {', '.join(METHODS)}, or none")
        if os.geteuid() != 0:
            log("skipped: needs root (namespaces, port 80, another user)")
            return SKIPPED
        try:
            unshare = require_namespaces()
        except Skip as e:
            log(f"skipped: {e}")
            return SKIPPED
        # Bounded: in time, and in the connections held at once (each is a descriptor).
        if not 0 < args.seconds <= 60:
            raise Failure("--seconds: at most 60 s a rate")
        if not all(0 < int(n) <= 2048 for n in args.slots.split(",")):
            raise Failure("--slots: 1 to 2048")
        if args.rates and not all(0 < float(r) <= 1000 for r in args.rates.split(",")):
            raise Failure("--rates: at most 1000 connections a second")
        source = os.path.realpath(args.quillgate or build_quillgate())
        # A copy that the service user may run.
        work = tempfile.mkdtemp(prefix="bench-flood-")
        os.chmod(work, 0o755)
        binary = os.path.join(work, "quillgate")
        shutil.copy(source, binary)
        os.chmod(binary, 0o755)
        results = []
        method_rows = []
        try:
            if methods:
                stages, debs, copy = prepare_methods(methods, source, work)
            for method in methods:
                log(f"== started by {method}, at the cap it names")
                command = namespace_command(unshare, [
                    sys.executable, os.path.realpath(__file__), "--inside", "--method", method,
                    "--stage", stages.get(method, "-"), "--debs", debs, "--source", copy])
                result = subprocess.run(command, stdout=subprocess.PIPE, text=True, check=False)
                if result.returncode != 0:
                    log(f"FAILED: started by {method} (status {result.returncode})")
                    return 1
                method_rows.append(json.loads(result.stdout.strip().splitlines()[-1]))
            for slots in (int(s) for s in args.slots.split(",")):
                rates = args.rates or ",".join(f"{slots / WORKER_LIFE * k:g}"
                                               for k in (0.5, 0.75, 1, 1.25, 2))
                log(f"== {slots} slots" + ("" if args.memory_only else f", rates {rates}"))
                command = namespace_command(unshare, [
                    sys.executable, os.path.realpath(__file__), "--inside", "--binary", binary,
                    "--slots", str(slots), "--rates", rates, "--seconds", str(args.seconds),
                    *(["--memory-only"] if args.memory_only else [])])
                result = subprocess.run(command, stdout=subprocess.PIPE, text=True, check=False)
                if result.returncode != 0:
                    log(f"FAILED: {slots} slots (status {result.returncode})")
                    return 1
                results.append(json.loads(result.stdout.strip().splitlines()[-1]))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        report(results, c_library(source))
        if method_rows:
            report_methods(method_rows)
        return 0
    except Failure as failure:
        log(f"FAIL: {failure}")
        return 1
    except subprocess.CalledProcessError as failure:
        log(f"FAIL: {failure}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
