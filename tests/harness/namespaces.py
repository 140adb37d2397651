"""Running a runner again as pid 1 of network, mount and PID namespaces of its
own, with the loopback up and /dev/log its own; and the command line and
report that every runner whose tests have names shares."""

import argparse
import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from stat import S_ISCHR, S_ISSOCK

from harness.checks import SKIPPED, Failure, Skip, check
from harness.processes import run_tool, tool
from harness.syslog import SyslogCapture

INSIDE_MARK = "QUILLGATE_E2E_INSIDE"
NAMESPACE_FLAGS = ["--net", "--mount", "--pid", "--fork", "--mount-proc"]


def require_namespaces():
    """The unshare program, once it is known that it can make the namespaces
    here; Skip otherwise."""
    if os.geteuid() != 0:
        raise Skip("needs root to create namespaces and bind port 80")
    unshare = shutil.which("unshare")
    if unshare is None:
        raise Skip("unshare (util-linux) is not installed")
    probe = subprocess.run([unshare, *NAMESPACE_FLAGS, "true"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)
    if probe.returncode != 0:
        raise Skip(f"cannot create namespaces: {probe.stderr.decode(errors='replace').strip()}")
    return unshare


def namespace_command(unshare, argv):
    """The command that runs `argv` as pid 1 of new network, mount and PID
    namespaces. --kill-child makes the whole namespace die with unshare, so a
    runner killed from outside (CTest's timeout) leaves no daemon behind."""
    return [unshare, *NAMESPACE_FLAGS, "--kill-child", *argv]


def reexec_in_namespaces(argv, script):
    """Run the Python program `script` again with `argv`, as pid 1 of new
    namespaces (namespace_command); there INSIDE_MARK is set."""
    unshare = require_namespaces()
    sys.stdout.flush()
    command = namespace_command(unshare, [sys.executable, os.path.abspath(script), *argv])
    os.execve(unshare, command, dict(os.environ, **{INSIDE_MARK: "1"}))


DEVICES = ("null", "zero", "full", "random", "urandom")


def replace_dev():
    """Put a small tmpfs on /dev holding the real character devices the
    programs under test use and, as /dev/log, a datagram socket this runner
    reads. The daemon then logs to the runner alone. The devices are bind
    mounts of the real ones, so their modes let an unprivileged daemon open
    /dev/null too."""
    staging = tempfile.mkdtemp(prefix="quillgate-dev-")
    run_tool([tool("mount"), "-t", "tmpfs", "-o", "mode=0755,size=1m", "quillgate-dev", staging])
    for name in DEVICES:
        open(os.path.join(staging, name), "w").close()
        run_tool([tool("mount"), "--bind", f"/dev/{name}", os.path.join(staging, name)])
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, os.path.join(staging, name))
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind(os.path.join(staging, "log"))
    os.chmod(os.path.join(staging, "log"), 0o666)
    # Recursive, so the device bind mounts come along.
    run_tool([tool("mount"), "--rbind", staging, "/dev"])
    run_tool([tool("umount"), "-l", staging])
    os.rmdir(staging)
    check(S_ISSOCK(os.stat("/dev/log").st_mode), "/dev/log is not the runner's socket")
    check(S_ISCHR(os.stat("/dev/null").st_mode), "/dev/null is not the null device")
    return SyslogCapture(log)


def loopback_up():
    run_tool([tool("ip"), "link", "set", "lo", "up"])


@contextlib.contextmanager
def inside_namespaces(limit, prefix):
    """What every runner does once it is pid 1 of its namespaces: bound its
    own run to `limit` seconds, bring the loopback up, capture /dev/log, and
    make a scratch folder; yields (syslog, scratch) and cleans up after."""
    check(os.getpid() == 1, "refusing to run outside a fresh PID namespace")

    def on_limit(signum, frame):
        raise Failure(f"did not finish within {limit}s")

    signal.signal(signal.SIGALRM, on_limit)
    signal.alarm(limit)
    loopback_up()
    syslog = replace_dev()
    scratch = tempfile.mkdtemp(prefix=prefix)
    try:
        yield syslog, scratch
    finally:
        signal.alarm(0)
        shutil.rmtree(scratch, ignore_errors=True)


def make_absolute_executables(args, names):
    """Turn each of the path options `names` of `args` that was given into an
    absolute path; False, once it has said so, when one of them is not an
    executable file."""
    for name in names:
        path = getattr(args, name)
        if path is not None:
            path = os.path.abspath(path)
            setattr(args, name, path)
            if not os.access(path, os.X_OK):
                print(f"{path} is not an executable file", file=sys.stderr)
                return False
    return True


def run_and_report(name, argv, script, args, run_inside, prepare=None):
    """Run `script` with `argv` again as pid 1 of fresh namespaces, after
    `prepare(args)` (what must happen outside them, where there is a network),
    and once inside `run_inside(args)`. Prints one SKIP, FAIL or PASS line for
    `name` and returns the exit status: 77 skipped, 1 failed, 0 passed."""
    started = time.monotonic()
    try:
        if os.environ.get(INSIDE_MARK) != "1":
            if prepare is not None:
                prepare(args)
            reexec_in_namespaces(argv, script=script)
        run_inside(args)
    except Skip as e:
        print(f"SKIP {name}: {e}")
        return SKIPPED
    except Failure as e:
        print(f"FAIL {name}: {e}")
        return 1
    print(f"PASS {name} ({time.monotonic() - started:.1f}s)")
    return 0


def add_emulator_option(parser):
    """--emulator, one word a time of the command that runs the binaries on
    another CPU, as CMake's CMAKE_CROSSCOMPILING_EMULATOR lists them."""
    parser.add_argument("--emulator", action="append", default=[], metavar="WORD",
                        help="one word of the command that runs the binaries (qemu-aarch64), "
                             "in order; write --emulator=-L for a word that starts with -")


def run_runner(argv, script, doc, what, names, run_inside, prepare=None, add_arguments=None,
               executables=("binary",)):
    """The command line of a runner whose tests have names (e2e.py,
    clients.py, acme.py). --list prints `names`, one a line, which CMake reads;
    otherwise it takes --binary, the options `add_arguments(parser)` adds and
    one of `names`, a `what` ("case", "client", "test": also the attribute of
    the parsed arguments that holds it), and runs that test through
    run_and_report. `executables` are the path options that must name
    executable files. Returns the exit status, 2 for a usage error."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--list", action="store_true", help=f"print the {what} names and exit")
    parser.add_argument("--binary", help="the quillgate executable to test")
    if add_arguments is not None:
        add_arguments(parser)
    parser.add_argument(what, nargs="?")
    args = parser.parse_args(argv)
    if args.list:
        print("\n".join(names))
        return 0
    name = getattr(args, what)
    if name not in names:
        print(f"unknown {what} {name!r}; known: {', '.join(names)}", file=sys.stderr)
        return 2
    if not args.binary:
        print("--binary is required", file=sys.stderr)
        return 2
    if not make_absolute_executables(args, executables):
        return 1
    return run_and_report(name, argv, script, args, run_inside, prepare)
