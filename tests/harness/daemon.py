"""Finding the daemon: its processes, whether port 80 listens and who holds it,
and which C library a binary was linked with; and Harness, which starts and
stops the daemon for a case. The end-to-end, client, ACME and soak runners and
both benchmarks find the daemon through these functions alone."""

import contextlib
import os
import signal
import subprocess

from harness.checks import Failure, Skip, check
from harness.client import HTTP_PORT
from harness.processes import (REAPED, STOP_LIMIT, all_processes, children_of, cmdline, fd_targets,
                               is_alive, reap_orphans, wait_until)

# Limits. The machine is shared and noisy, so anything timing-related is
# generous; none of them is a performance target.
INVOKER_LIMIT = 2.0        # the invoker only forks; seconds mean it waited
LISTEN_LIMIT = 3.0
WORKER_END_LIMIT = 6.0     # a worker never outlives its 4 s alarm
EMULATED_SLOWDOWN = 5      # start-up limits under qemu-user are this many times longer


# ---------------------------------------------------------------- sockets

def tcp_table():
    """Rows of /proc/net/tcp{,6} as (local port, remote port, state, inode)."""
    rows = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(FileNotFoundError), open(table) as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split()
                rows.append((int(fields[1].rsplit(":", 1)[1], 16),
                             int(fields[2].rsplit(":", 1)[1], 16),
                             fields[3], fields[9]))
    return rows


TCP_LISTEN = "0A"
TCP_TIME_WAIT = "06"


def listening_inodes(port=HTTP_PORT):
    return {inode for local, _, state, inode in tcp_table()
            if local == port and state == TCP_LISTEN}


def port_listens(port=HTTP_PORT):
    """Whether anything in this network namespace listens on `port`."""
    return bool(listening_inodes(port))


def holds_socket(pid, inodes):
    return any(t in {f"socket:[{i}]" for i in inodes} for t in fd_targets(pid).values())


def wait_for_listener(port, limit):
    wait_until(f"something to listen on port {port}", lambda: listening_inodes(port), limit)


# ---------------------------------------------------------------- processes

def runs(command):
    """A test of whether a process runs `command`: its command line starts
    with those words. Under qemu-user /proc/PID/comm and exe are the
    emulator's, and the command line (the emulator, its options, then the
    program) is what still tells the daemon's processes apart; the daemon's
    forks keep their parent's."""
    command = list(command)

    def matches(pid):
        return cmdline(pid)[:len(command)] == command
    return matches


def executes(exe):
    """A test of whether a process runs the executable `exe` (a real path):
    for a server that rewrites its command line, as nginx does."""
    def matches(pid):
        try:
            return os.readlink(f"/proc/{pid}/exe") == exe
        except OSError:
            return False  # ended meanwhile, or a zombie
    return matches


def live_processes(matches):
    """{pid: parent's pid} of the live processes that `matches` accepts."""
    return {p.pid: p.ppid for p in all_processes()
            if p.state not in ("Z", "X") and matches(p.pid)}


def daemons(matches):
    """Live matching processes whose parent does not match (workers are the
    daemon's children). /proc is read one process at a time, so while the
    intermediate process exits this may briefly list it too."""
    found = live_processes(matches)
    return [pid for pid, parent in found.items() if parent not in found]


def daemon_and_workers(matches):
    """(the one daemon, or None when there is not exactly one; the matching
    children of the daemon), from one reading of /proc."""
    found = live_processes(matches)
    heads = [pid for pid, parent in found.items() if parent not in found]
    daemon = heads[0] if len(heads) == 1 else None
    return daemon, [pid for pid, parent in found.items() if parent == daemon]


def listening_daemon(matches, port=HTTP_PORT):
    """Pid of the one daemon that holds the listener on `port`, or None."""
    inodes = listening_inodes(port)
    holders = [pid for pid in daemons(matches) if holds_socket(pid, inodes)]
    return holders[0] if len(holders) == 1 else None


# ---------------------------------------------------------------- C library

# What each C library leaves in a program linked with it, statically or not:
# glibc names its symbol versions and its tunables GLIBC_*; musl's dynamic
# loader is /lib/ld-musl-CPU.so.1, and its strerror's text for an unknown
# errno is "No error information".
LIBC_SIGNATURES = {"glibc": (b"GLIBC_",), "musl": (b"/ld-musl-", b"No error information")}


def c_library(binary):
    """glibc or musl: the C library `binary` was linked with."""
    with open(binary, "rb") as f:
        image = f.read()
    found = [libc for libc, marks in LIBC_SIGNATURES.items() if any(m in image for m in marks)]
    check(len(found) == 1, f"cannot tell the C library of {binary}: signs of {found or 'none'}")
    return found[0]


def sanitized(binary):
    """Whether `binary` was built with AddressSanitizer, whose runtime it then
    loads or holds."""
    with open(binary, "rb") as f:
        image = f.read()
    return b"__asan_init" in image


# ---------------------------------------------------------------- the daemon

class Harness:
    """What every case gets: the binaries, the log, scratch space, and
    starting and stopping the daemon, under `emulator` (a command that runs
    the binary, such as qemu-aarch64 -L /usr/aarch64-linux-gnu) if given."""

    def __init__(self, binary, valgrind_binary, syslog, scratch, emulator=()):
        self.binary = binary
        self.valgrind_binary = valgrind_binary
        self.syslog = syslog
        self.scratch = scratch
        self.invoker_output = os.path.join(scratch, "invoker.out")
        self.emulator = tuple(emulator)
        self.is_daemon = runs((*self.emulator, binary))
        # What /proc/PID/comm shows for the daemon's processes, zombies included.
        self.comm = os.path.basename((*self.emulator, binary)[0])[:15]
        # qemu-user starts slower than the program, and every step of it is slower.
        self.slowdown = EMULATED_SLOWDOWN if self.emulator else 1

    def command(self, args=(), prefix=(), binary=None):
        """The command that starts the daemon: what goes before it (such as
        strace), the emulator if any, the binary and its arguments."""
        return [*prefix, *self.emulator, binary or self.binary, *args]

    def require_native(self, reason):
        """Skip the case when the daemon runs under an emulator."""
        if self.emulator:
            raise Skip(f"under {os.path.basename(self.emulator[0])}: {reason}")

    def run_invoker(self, argv, limit=INVOKER_LIMIT):
        """Run the command that starts the daemon; it must exit 0 within
        `limit`. Its standard streams are a scratch file, not /dev/null, so a
        daemon that keeps them shows."""
        with open(self.invoker_output, "wb") as out, open(self.invoker_output, "rb") as stdin:
            try:
                result = subprocess.run(argv, stdin=stdin, stdout=out, stderr=out, timeout=limit)
            except subprocess.TimeoutExpired:
                raise Failure(f"{argv} had not returned after {limit}s") from None
        reap_orphans()
        check(result.returncode == 0,
              f"{argv} exited {result.returncode}, not 0; it wrote {self.read_invoker_output()!r}")

    def read_invoker_output(self):
        with open(self.invoker_output, "rb") as f:
            return f.read()

    def live_daemons(self, matches=None):
        """The daemons running this binary, or those `matches` accepts."""
        return daemons(matches or self.is_daemon)

    def listening_daemon(self, matches=None):
        """Pid of the one daemon that holds the listener on port 80, or None."""
        return listening_daemon(matches or self.is_daemon)

    def kill_leftovers(self):
        """After a failed row of a table, end whatever quillgate is still
        running so the next row starts clean."""
        for pid in self.live_daemons():
            with contextlib.suppress(Failure):
                self.stop(pid)

    def start(self, args=(), prefix=(), binary=None, matches=None,
              invoker_limit=INVOKER_LIMIT, listen_limit=LISTEN_LIMIT):
        """Start the daemon and return its pid once it listens on port 80."""
        self.run_invoker(self.command(args, prefix, binary), invoker_limit * self.slowdown)
        return wait_until("the daemon to listen on port 80",
                          lambda: self.listening_daemon(matches), listen_limit * self.slowdown)

    def stop(self, pid):
        """SIGTERM (then SIGKILL) the daemon and wait until it and the workers
        it had are gone, so that the next daemon finds port 80 free."""
        workers = [p.pid for p in children_of(pid)]
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGTERM)
        try:
            wait_until(f"daemon {pid} to end", lambda: not is_alive(pid), STOP_LIMIT)
        except Failure:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
            wait_until(f"daemon {pid} to end after SIGKILL", lambda: not is_alive(pid), STOP_LIMIT)
        wait_until("the daemon's workers to end",
                   lambda: not any(is_alive(w) for w in workers), WORKER_END_LIMIT)
        wait_until(f"daemon {pid} to be reaped", lambda: pid in REAPED, STOP_LIMIT)

    @contextlib.contextmanager
    def daemon(self, args=(), **kwargs):
        pid = self.start(args, **kwargs)
        try:
            yield pid
        finally:
            self.stop(pid)

    def worker_for(self, client, daemon_pid):
        """Pid of the worker serving `client`, found through the inode of the
        daemon's end of that connection."""
        inodes = {inode for local, remote, _, inode in tcp_table()
                  if local == HTTP_PORT and remote == client.port and inode != "0"}
        for child in children_of(daemon_pid):
            if holds_socket(child.pid, inodes):
                return child.pid
        raise Failure(f"no worker of daemon {daemon_pid} holds the connection from port {client.port}")
