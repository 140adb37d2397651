"""Processes as /proc shows them, the orphans a runner inherits as pid 1 of its
namespace, and the helper programs it runs."""

import contextlib
import dataclasses
import os
import shutil
import subprocess
import time

from harness.checks import Failure, check

STOP_LIMIT = 5.0  # seconds a helper program, or the daemon, gets to end once told


@dataclasses.dataclass
class ProcStat:
    pid: int
    comm: str
    state: str
    ppid: int
    session: int


def proc_stat(pid):
    """Fields of /proc/PID/stat, or None once the process is gone. The command
    name may hold spaces and parentheses, so the fields are read after the
    last ')'."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            raw = f.read()
    except OSError:
        return None
    comm = raw[raw.index(b"(") + 1:raw.rindex(b")")].decode(errors="replace")
    fields = raw[raw.rindex(b")") + 2:].split()
    return ProcStat(pid, comm, fields[0].decode(), int(fields[1]), int(fields[3]))


def all_processes():
    for name in os.listdir("/proc"):
        if name.isdigit():
            proc = proc_stat(int(name))
            if proc is not None:
                yield proc


def is_alive(pid):
    proc = proc_stat(pid)
    return proc is not None and proc.state not in ("Z", "X")


def children_of(pid):
    return [p for p in all_processes() if p.ppid == pid]


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def fd_targets(pid):
    """Map of fd number to what /proc says it points at."""
    targets = {}
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return targets
    for name in names:
        with contextlib.suppress(OSError):
            targets[int(name)] = os.readlink(f"/proc/{pid}/fd/{name}")
    return targets


def status_field(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return line.split(":", 1)[1].split()
    raise Failure(f"/proc/{pid}/status has no {field}")


# As pid 1 of its namespace the runner inherits every orphan: the daemon's
# intermediate parent and the daemon itself end up as its children. Their
# zombies are collected here, and their exit statuses kept, because a few
# cases check them. Children the runner waits for by pid (subprocess) are
# never touched, so their exit statuses are not stolen.
REAPED = {}      # pid -> (comm, wait status)
TRACKED = set()  # pids of long-running subprocess.Popen children


def reap_orphans():
    me = os.getpid()
    for proc in all_processes():
        if proc.ppid != me or proc.state != "Z" or proc.pid in TRACKED:
            continue
        with contextlib.suppress(ChildProcessError):
            pid, status = os.waitpid(proc.pid, os.WNOHANG)
            if pid:
                REAPED[pid] = (proc.comm, status)


def describe_status(status):
    if os.WIFEXITED(status):
        return f"exit {os.WEXITSTATUS(status)}"
    if os.WIFSIGNALED(status):
        return f"killed by signal {os.WTERMSIG(status)}"
    return f"status {status:#x}"


def wait_until(what, probe, limit, interval=0.05):
    """Poll `probe` until it returns something true and return that; fail
    after `limit` seconds. Reaps orphans on every round (see reap_orphans)."""
    deadline = time.monotonic() + limit
    for _ in range(int(limit / interval) + 1):
        reap_orphans()
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            break
        time.sleep(interval)
    raise Failure(f"timed out after {limit:.1f}s waiting for {what}")


def tool(name):
    """Full path of a helper program; root's sbin may be missing from PATH."""
    path = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin:/usr/bin:/bin")
    check(path is not None, f"{name} is needed by this case but not installed")
    return path


def run_tool(argv, limit=30, **kwargs):
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=limit, **kwargs)
    check(result.returncode == 0,
          f"{' '.join(argv)} failed ({result.returncode}): {result.stderr.decode(errors='replace')}")
    return result.stdout.decode(errors="replace")


@contextlib.contextmanager
def background(argv, **kwargs):
    """A helper program that runs for the length of the block, then is
    stopped by its pid."""
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kwargs)
    TRACKED.add(proc.pid)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=STOP_LIMIT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=STOP_LIMIT)
        TRACKED.discard(proc.pid)
