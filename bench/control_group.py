"""The control group that holds a server under measure, for bench/run and bench/flood: what its
processes, and they alone, cost. Their CPU time, which other loads of the machine do not blur;
their page faults, which count the pages that each fork made them copy or map again; and the
memory the group is charged, user and kernel memory alike (each task, its kernel stack, its page
tables, a socket's share), which is what a systemd unit's group pays for the daemon."""

import os
import sys
import time

from harness.processes import reap_orphans


def stat_field(path, key):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(f"{key} "):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class ControlGroup:
    """A group of the benchmark's own (cgroup v2, or v1's cpuacct and memory trees); a figure
    the kernel does not offer here reads as None."""

    def __init__(self, name):
        name = f"bench-{name}-{os.getpid()}-{time.monotonic_ns()}"
        self.paths = {}
        if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
            wanted = {"cpu": f"/sys/fs/cgroup/{name}"}
            wanted["memory"] = wanted["cpu"]
            self.kind = "v2"
        else:
            wanted = {kind: f"/sys/fs/cgroup/{kind}/{name}" for kind in ("cpuacct", "memory")
                      if os.path.isdir(f"/sys/fs/cgroup/{kind}")}
            self.kind = "v1"
        for kind, path in wanted.items():
            try:
                if not os.path.isdir(path):
                    os.mkdir(path)
                self.paths[kind] = path
            except OSError:
                pass

    def enter(self):
        """Moves the calling process into the group (run in the server's process before exec);
        what it forks stays there."""
        for path in sorted(set(self.paths.values())):
            with open(f"{path}/cgroup.procs", "w") as f:
                f.write(str(os.getpid()))

    def usage_us(self):
        """CPU time of the group's processes, in µs."""
        if self.kind == "v2" and "cpu" in self.paths:
            return stat_field(f"{self.paths['cpu']}/cpu.stat", "usage_usec")
        if "cpuacct" in self.paths:
            with open(f"{self.paths['cpuacct']}/cpuacct.usage") as f:
                return int(f.read()) // 1000
        return None

    def page_faults(self):
        if "memory" not in self.paths:
            return None
        return stat_field(f"{self.paths['memory']}/memory.stat", "pgfault")

    def charged_kb(self):
        """The memory the group is charged, in KiB."""
        if "memory" not in self.paths:
            return None
        usage = "memory.current" if self.kind == "v2" else "memory.usage_in_bytes"
        try:
            with open(f"{self.paths['memory']}/{usage}") as f:
                return int(f.read()) // 1024
        except OSError:
            return None

    def remove(self, wait=0.0):
        """Removes the group once its last process has ended, waiting up to WAIT seconds for
        that (a worker lives up to 4 s); says so when it has to leave the group behind."""
        deadline = time.monotonic() + wait
        for path in set(self.paths.values()):
            while True:
                try:
                    os.rmdir(path)
                    break
                except OSError:
                    if time.monotonic() >= deadline:
                        if wait:
                            print(f"left behind: {path}", file=sys.stderr, flush=True)
                        break
                    reap_orphans()
                    time.sleep(0.1)
