"""A flood of silent connections against the cap on the daemon's processes (the systemd unit's
TasksMax=, the service scripts' TASKS_MAX): its workers reach the cap and never pass it, a client
that comes while every slot is held is closed unanswered, and once the flood has gone the next
client gets its redirect on its first try. The install tests run it on the daemon as each
service script starts it; bench/flood runs it too, to weigh the memory held at the cap.

    python3 -m harness.flood --binary PATH --cap N [--uncapped]

PATH is the daemon's executable as this namespace's /proc shows it, N the most processes the
daemon and its workers may have. Exit status 0 when the cap holds exactly, 1 otherwise; with
--uncapped, 0 when the workers pass N (a daemon that nothing caps), 1 otherwise."""

import argparse
import errno
import re
import resource
import selectors
import socket
import sys
import time

from harness.checks import Failure, check
from harness.client import request
from harness.daemon import daemon_and_workers, executes
from harness.processes import all_processes, reap_orphans, status_field

PACE = 0.002          # seconds between two silent connections: about 500 a second
FILL_LIMIT = 30.0     # seconds a flood may go on to hold every slot, on a busy machine
ATTEMPTS = 3          # floods, when a worker's end lets a client in beside the flood
WORKER_LIFE = 4.0     # a silent client's worker ends at its alarm
END_LIMIT = WORKER_LIFE + 2.0
PROBE_LIMIT = 3.0


def silent_connection():
    """A client that connects and sends nothing: the connect goes on without waiting for it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    if s.connect_ex(("127.0.0.1", 80)) not in (0, errno.EINPROGRESS):
        s.close()
        return None
    return s


def outcome(head):
    """What a real request gets: ("answered", its bytes), ("closed", b"") when the connection
    ends with no byte (an end or a reset), or ("none", b"") when nothing comes in time."""
    try:
        reply = request(head, limit=PROBE_LIMIT, connect_limit=PROBE_LIMIT)
    except socket.timeout:
        return "none", b""
    except OSError:
        return "closed", b""
    if reply.data:
        return "answered", reply.data
    return ("none" if reply.end == "timeout" else "closed"), b""


def user_processes(uid):
    """The pids, zombies included, whose real user is `uid`: what RLIMIT_NPROC counts."""
    found = []
    for proc in all_processes():
        try:
            if int(status_field(proc.pid, "Uid")[0]) == uid:
                found.append(f"{proc.pid} ({proc.comm}, {proc.state})")
        except (OSError, Failure):
            pass
    return found


class Flood:
    """Silent connections to the daemon of `binary`, opened PACE apart and held, its workers
    counted all along: `connections` of them, and on at that pace until `full(workers)` holds,
    for FILL_LIMIT s at most. On a busy machine the daemon may take longer than the first burst
    to get to them all: a connect that finds the listen queue full is tried again by the kernel
    a second later, then three. The connections the daemon closes are let go, and counted (it
    had no worker for them)."""

    def __init__(self, binary, connections, full):
        self.matches = executes(binary)
        self.daemon, workers = daemon_and_workers(self.matches)
        check(self.daemon is not None, f"no daemon of {binary} runs")
        check(not workers, f"workers are left from before: {workers}")
        self.sel = selectors.DefaultSelector()
        self.held = set()
        self.closed = 0
        self.peak = 0
        self.count = 0
        began = time.monotonic()
        opened = 0
        filled = False
        while True:
            self.elapsed = time.monotonic() - began
            if self.elapsed >= opened * PACE and self.elapsed < FILL_LIMIT and (
                    opened < connections or not filled):
                s = silent_connection()
                check(s is not None, "cannot connect to port 80")
                self.held.add(s)
                self.sel.register(s, selectors.EVENT_READ)
                opened += 1
                continue
            reap_orphans()
            self.count = len(self.workers())
            self.peak = max(self.peak, self.count)
            self.let_closed_go()
            filled = filled or full(self.count)
            if (opened >= connections and filled) or self.elapsed >= FILL_LIMIT:
                break
        self.opened = opened

    def workers(self):
        return daemon_and_workers(self.matches)[1]

    def let_closed_go(self):
        for key, _ in self.sel.select(timeout=0):
            try:
                data = key.fileobj.recv(1)
            except OSError:
                data = b""  # reset
            check(not data, f"a silent client was sent {data!r}")
            self.held.remove(key.fileobj)
            self.closed += 1
            self.sel.unregister(key.fileobj)
            key.fileobj.close()

    def end(self):
        """Closes every connection held, and waits for the workers to end: each answers its
        client's close at once. Returns the seconds that took."""
        for s in self.held:
            self.sel.unregister(s)
            s.close()
        self.sel.close()
        began = time.monotonic()
        while self.workers() and time.monotonic() - began < END_LIMIT:
            time.sleep(0.02)
        left = self.workers()
        check(not left, f"workers outlived their {WORKER_LIFE:g} s: {left}")
        return time.monotonic() - began


def flood_to_cap(binary, cap, connections=None, at_cap=None):
    """Floods the daemon of `binary`, which may have at most `cap` processes, with silent
    connections (at least 700, or cap + 100 when that is more) about 500 a second until every
    slot is held, and checks that its workers reach cap - 1 and never pass it; calls `at_cap()`
    while every slot is held, then checks that a real request is closed unanswered; closes the
    flood's connections and checks that, once the workers have ended, the next request gets its
    redirect. A worker that reaches its alarm just then frees a slot, which the request may take:
    then it shows nothing, and the flood is made again, ATTEMPTS times at most. Returns the
    figures, with what `at_cap()` returned; raises Failure when one of these does not hold."""
    connections = connections or max(700, cap + 100)
    slots = cap - 1
    for attempt in range(1, ATTEMPTS + 1):
        flood = Flood(binary, connections, lambda count: count >= slots)
        uid = int(status_field(flood.daemon, "Uid")[0])
        check(flood.peak <= slots, f"{flood.peak} workers at once, past the cap of {cap} "
                                   f"processes (the daemon and {slots} workers)")
        check(flood.count == slots,
              f"{flood.opened} silent connections in {flood.elapsed:.1f} s hold {flood.count} "
              f"workers ({flood.peak} at most, and the daemon closed {flood.closed}), not the "
              f"{slots} that the cap of {cap} leaves; the processes of uid {uid}: "
              f"{user_processes(uid)}")
        figures = at_cap() if at_cap else None
        holding = set(flood.workers())
        probe, answer = outcome(b"GET /past-the-cap HTTP/1.1\r\nHost: cap.example\r\n\r\n")
        ended = holding - set(flood.workers())
        if probe == "answered" and ended and attempt < ATTEMPTS:
            flood.let_closed_go()
            flood.end()
            continue
        check(probe == "closed",
              f"a client while every slot was held got {probe} {answer[:80]!r}, not a close "
              f"without an answer ({len(ended)} of the {len(holding)} workers ended meanwhile)")
        break
    flood.let_closed_go()
    ended = flood.end()
    after, answer = outcome(b"GET /after HTTP/1.1\r\nHost: cap.example\r\n\r\n")
    check(after == "answered" and re.match(rb"HTTP/1\.1 301 Moved Permanently\r\n"
                                           rb"Location: https://cap\.example(:\d+)?/after\r\n",
                                           answer),
          f"the first client after the flood got {after} {answer[:80]!r}, not its redirect")
    return {"cap": cap, "connections": flood.opened, "peak_workers": flood.peak,
            "closed": flood.closed, "workers_ended_s": ended, "at_cap": figures,
            "attempts": attempt}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True, help="the daemon's executable, as /proc has it")
    parser.add_argument("--cap", type=int, required=True,
                        help="the most processes the daemon and its workers may have")
    parser.add_argument("--uncapped", action="store_true",
                        help="check instead that the workers pass the cap")
    args = parser.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # a descriptor per connection
    try:
        if args.uncapped:
            connections = args.cap + 16
            flood = Flood(args.binary, connections, lambda count: count >= args.cap)
            check(flood.peak >= args.cap,
                  f"{connections} silent connections hold {flood.peak} workers at most, not "
                  f"more than the {args.cap - 1} of a cap of {args.cap}")
            flood.end()
            print(f"ok: not capped at {args.cap}: {connections} silent connections held "
                  f"{flood.peak} workers")
            return 0
        r = flood_to_cap(args.binary, args.cap)
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    print(f"ok: cap {r['cap']}: {r['connections']} silent connections at about "
          f"{1 / PACE:.0f}/s held {r['peak_workers']} workers at most, and the daemon closed "
          f"{r['closed']} of them meanwhile; a client at the cap was closed unanswered"
          f"{'' if r['attempts'] == 1 else ' (flood ' + str(r['attempts']) + ')'}; the "
          f"workers ended {r['workers_ended_s']:.2f} s after the flood went, and the next "
          "client got its 301")
    return 0


if __name__ == "__main__":
    sys.exit(main())
