#!/usr/bin/python3
"""The benchmark: quillgate against nginx, lighttpd and a minimal fork-per-connection server.

    bench/run [--quick] [--out DIR] [--servers a,b,...] [--seconds N] [--repeats N]
              [--levels 1,8,...] [--quillgate BINARY] [--quillgate-glibc BINARY]
              [--extra NAME=BINARY ...]

Run as root on Debian. It installs what is missing from Debian's packages (scripts/install-deps)
and builds quillgate in
release form twice, as it ships (static, on musl: build/bench) and on glibc (static too, the same
sources with -DQUILLGATE_LIBC=glibc: build/bench-glibc), and the fork reference
(bench/fork_reference.c) with the same compiler and flags, linked statically on each C library:
a reference is a floor, so it is built in its cheapest forms, and the cheaper of the two in the
run is "the reference" that ratios are taken over. Each server runs alone in network and pid
namespaces of its own, listening on port 80 of a private loopback: the server pinned to CPU 0,
the load generator (wrk) to CPU 1. Every request opens a new TCP connection and every response
is checked to be the exact 301 expected. The repeats are rounds: each round runs every server
once through every level, in turn, so that a slower minute of a shared machine falls on all of
them alike; the ratios to the reference are medians of each round's ratio. It writes results.md
and results.json (and results.png, with gnuplot) to DIR, by default bench/results.

--extra NAME=BINARY adds a build of quillgate's to compare (a variant built elsewhere), run as
quillgate is. --quick runs quillgate and the musl reference for a second per level, as CI does:
it shows that the benchmark still works and fails on a wrong answer or a server that never
listens, but judges no figure. Exit status: 0 done, 1 failed, 77 skipped (no root or no
namespaces).
"""

import argparse
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from control_group import ControlGroup
from harness.checks import SKIPPED, Failure, Skip
from harness.client import request
from harness.daemon import c_library, executes, live_processes, port_listens
from harness.namespaces import loopback_up, namespace_command, require_namespaces
from harness.packages import install
from harness.processes import reap_orphans

BENCH_DIR = os.path.dirname(os.path.realpath(__file__))
SOURCE_DIR = os.path.dirname(BENCH_DIR)

HOST = "127.0.0.1"
PATH = "/bench/redirect?from=wrk"
LOCATION = f"https://{HOST}{PATH}"
LEVELS = (1, 8, 32, 128)
PROBE_INTERVAL = 0.25  # seconds between two probe connections during a run
PROBE_LIMIT = 5.0      # a probe that gets no whole answer by then counts as unanswered
SAMPLE_INTERVAL = 0.1  # seconds between two memory samples during a run
LISTEN_LIMIT = 5.0     # a server that does not listen by then has failed
STARTS = 2             # start-up is timed this many times a round; the median of all is kept
CLK_TCK = os.sysconf("SC_CLK_TCK")

SERVERS = ("quillgate", "quillgate-glibc", "fork-reference-musl", "fork-reference-glibc",
           "nginx", "lighttpd")
QUICK_SERVERS = ("quillgate", "fork-reference-musl")
REFERENCES = ("fork-reference-musl", "fork-reference-glibc")
PEERS = ("nginx", "lighttpd")
# The reference is built as the release preset builds quillgate: the compiler flags of its
# hardened preset (preset_flags), and the link options of CMakeLists.txt and of cmake/musl.cmake.
LINK_FLAGS = ("-static", "-s", "-Wl,--gc-sections", "-Wl,-z,now", "-Wl,-z,separate-code",
              "-Wl,-z,max-page-size=4096", "-Wl,-z,noexecstack")
MUSL_LINK_FLAGS = ("-Wl,-z,norelro",)
# Debian packages: what every run needs, and what the full run adds.
PACKAGES = ("cmake", "make", "g++", "gcc", "musl-dev", "wrk", "iproute2", "util-linux")
FULL_PACKAGES = ("nginx-light", "lighttpd", "gnuplot-nox")


def log(message):
    print(message, file=sys.stderr, flush=True)


# ------------------------------------------------------------------ preparing (outside)

def preset_flags(libc):
    """The compiler flags of the hidden preset "hardened" in CMakePresets.json, which the release
    and target presets build quillgate with: on glibc its glibc flags too."""
    with open(os.path.join(SOURCE_DIR, "CMakePresets.json")) as f:
        presets = {p["name"]: p for p in json.load(f)["configurePresets"]}
    settings = presets["hardened"]["cacheVariables"]
    names = ["CMAKE_CXX_FLAGS", "CMAKE_CXX_FLAGS_RELEASE"]
    if libc == "glibc":
        names.append("QUILLGATE_GLIBC_FLAGS")
    return [flag for name in names for flag in settings[name].split()]


def build_quillgate(libc):
    """Builds quillgate as the release preset does, on LIBC, in a folder of the benchmark's own."""
    build_dir = os.path.join(SOURCE_DIR, "build", "bench" if libc == "musl" else f"bench-{libc}")
    subprocess.run(["cmake", "--preset", "release", "-B", build_dir, "-DBUILD_TESTING=OFF",
                    f"-DQUILLGATE_LIBC={libc}"],
                   check=True, cwd=SOURCE_DIR, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "quillgate", "-j2"], check=True,
                   cwd=SOURCE_DIR, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "quillgate")


def build_reference(work, libc):
    """The reference as quillgate is built: the same compiler (GCC) and flags, static, stripped,
    unused sections dropped; on musl through the same gcc driver settings as quillgate's toolchain."""
    binary = os.path.join(work, f"fork_reference_{libc}")
    command = ["gcc", *preset_flags(libc), *LINK_FLAGS]
    if libc == "musl":
        machine = subprocess.run(["gcc", "-dumpmachine"], capture_output=True, text=True,
                                 check=True).stdout.strip().replace("-gnu", "-musl")
        command += ["-specs", f"/usr/lib/{machine}/musl-gcc.specs", *MUSL_LINK_FLAGS]
    subprocess.run([*command, "-o", binary, os.path.join(BENCH_DIR, "fork_reference.c")],
                   check=True)
    return binary


def source_state():
    """The commit measured, and whether the working tree differed from it."""
    head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                          text=True, cwd=SOURCE_DIR, check=False).stdout.strip()
    dirty = subprocess.run(["git", "status", "--porcelain", "--", "service", "redirect",
                            "cmake", "CMakeLists.txt", "CMakePresets.json", "bench"],
                           capture_output=True, text=True, cwd=SOURCE_DIR,
                           check=False).stdout.strip()
    return f"{head or 'unknown'}{' + local changes' if dirty else ''}"


def machine_description():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {"cpu": model, "cpus": os.cpu_count(), "kernel": platform.release(),
            "date": time.strftime("%Y-%m-%d %H:%M %Z"), "commit": source_state()}


# ------------------------------------------------------------------ servers (inside)

def server_config(name, binaries, work):
    """(argv, the executable whose processes are the server's) for one server."""
    if name in REFERENCES:
        return [binaries[name], LOCATION], binaries[name]
    if name == "nginx":
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {work}/body;
    server {{
        listen 80;
        return 301 https://$host$request_uri;
    }}
}}
""")
        return ["/usr/sbin/nginx", "-p", work, "-e", f"{work}/nginx-error.log", "-c", conf,
                "-g", "daemon off;"], "/usr/sbin/nginx"
    if name == "lighttpd":
        conf = os.path.join(work, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(f"""server.document-root = "{work}"
server.port = 80
server.bind = "0.0.0.0"
server.errorlog = "{work}/lighttpd-error.log"
server.modules = ("mod_redirect")
url.redirect = ("" => "https://${{url.authority}}${{url.path}}${{qsa}}")
url.redirect-code = 301
""")
        return ["/usr/sbin/lighttpd", "-D", "-f", conf], "/usr/sbin/lighttpd"
    return [binaries[name]], binaries[name]  # a build of quillgate's


def server_pids(exe):
    return list(live_processes(executes(exe)))


def start_server(argv, server_cpu, load_cpu, group=None):
    """Starts the server pinned to its CPU (and in GROUP); returns the seconds until port 80
    listened, and the process started."""
    os.sched_setaffinity(0, {server_cpu})
    began = time.perf_counter()
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL,
                               preexec_fn=group.enter if group else None)
    os.sched_setaffinity(0, {load_cpu})
    while not port_listens():
        if time.perf_counter() - began > LISTEN_LIMIT:
            raise Failure(f"{argv[0]} did not listen on port 80 within {LISTEN_LIMIT} s")
        if process.poll() not in (None, 0):
            raise Failure(f"{argv[0]} ended with status {process.returncode} without listening")
    elapsed = time.perf_counter() - began
    return elapsed, process


def stop_server(exe, process):
    for pid in server_pids(exe):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 10
    while (server_pids(exe) or port_listens()) and time.monotonic() < deadline:
        reap_orphans()
        time.sleep(0.01)
    process.wait()
    reap_orphans()
    if server_pids(exe) or port_listens():
        raise Failure(f"{exe} did not stop")


def memory_kb(exe):
    """(count, Rss, Pss) in kB, summed over the server's processes."""
    count = rss = pss = 0
    for pid in server_pids(exe):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                fields = {}
                for line in f:
                    parts = line.split()
                    if len(parts) >= 2 and parts[1].isdigit():
                        fields[parts[0]] = int(parts[1])
        except OSError:
            continue  # a worker that ended meanwhile
        count += 1
        rss += fields.get("Rss:", 0)
        pss += fields.get("Pss:", 0)
    return count, rss, pss


def mapped_files(exe):
    """The executable's size and the total size of every file its processes map, in bytes."""
    paths = set()
    for pid in server_pids(exe):
        with open(f"/proc/{pid}/maps") as f:
            for line in f:
                parts = line.split(maxsplit=5)
                if len(parts) == 6 and parts[5].startswith("/") and not parts[5].startswith(
                        "/dev/"):
                    paths.add(parts[5].strip())
    return os.stat(exe).st_size, sum(os.stat(p).st_size for p in paths if os.path.exists(p))


def net_counters():
    counters = {}
    for name in ("/proc/net/snmp", "/proc/net/netstat"):
        with open(name) as f:
            lines = f.read().splitlines()
        for keys, values in zip(lines[0::2], lines[1::2]):
            prefix = keys.split(":")[0]
            for key, value in zip(keys.split()[1:], values.split()[1:]):
                counters[f"{prefix}.{key}"] = int(value)
    return counters


def cpu_busy_us(cpu):
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith(f"cpu{cpu} "):
                ticks = [int(v) for v in line.split()[1:]]
                idle = ticks[3] + ticks[4]  # idle and iowait
                return (sum(ticks[:8]) - idle) * 1_000_000 // CLK_TCK
    raise RuntimeError(f"no cpu{cpu} in /proc/stat")


def exchange(timeout):
    """One request on a new connection: (seconds, "right", "wrong" or "none" for no answer)."""
    began = time.perf_counter()
    try:
        reply = request(f"GET {PATH} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n"
                        .encode(), limit=timeout, connect_limit=timeout)
    except OSError:
        return time.perf_counter() - began, "none"
    if reply.end != "eof" or not reply.data:
        return time.perf_counter() - began, "none"
    head = reply.data.split(b"\r\n\r\n", 1)[0].decode(errors="replace").split("\r\n")
    right = head[0].startswith("HTTP/1.1 301 ") and f"Location: {LOCATION}" in head[1:]
    return time.perf_counter() - began, "right" if right else "wrong"


class Sampler(threading.Thread):
    """Samples the server's memory while the load runs."""

    def __init__(self, exe):
        super().__init__(daemon=True)
        self.exe = exe
        self.stopping = threading.Event()
        self.peak_rss = self.peak_pss = self.peak_processes = 0

    def run(self):
        while not self.stopping.wait(SAMPLE_INTERVAL):
            count, rss, pss = memory_kb(self.exe)
            self.peak_rss = max(self.peak_rss, rss)
            self.peak_pss = max(self.peak_pss, pss)
            self.peak_processes = max(self.peak_processes, count)


class Prober(threading.Thread):
    """Times a new client's request now and then while the load runs: is the server still
    taking new clients in?"""

    def __init__(self):
        super().__init__(daemon=True)
        self.stopping = threading.Event()
        self.probes = []

    def run(self):
        while not self.stopping.wait(PROBE_INTERVAL):
            self.probes.append(exchange(PROBE_LIMIT))


def run_level(exe, concurrency, seconds, rest_processes, server_cpu, group):
    before_net = net_counters()
    before_group = group.usage_us()
    before_faults = group.page_faults()
    before_cpu = cpu_busy_us(server_cpu)
    sampler = Sampler(exe)
    prober = Prober()
    sampler.start()
    prober.start()
    env = dict(os.environ, BENCH_LOCATION=LOCATION)
    result = subprocess.run(
        ["wrk", "-t1", f"-c{concurrency}", f"-d{seconds}s", "--timeout", "5s",
         "-H", "Connection: close", "-s", os.path.join(BENCH_DIR, "check.lua"),
         f"http://{HOST}{PATH}"],
        capture_output=True, text=True, env=env, check=False)
    busy_us = cpu_busy_us(server_cpu) - before_cpu
    after_group = group.usage_us()
    after_faults = group.page_faults()
    sampler.stopping.set()
    prober.stopping.set()
    sampler.join()
    prober.join()
    after_net = net_counters()
    lines = [line for line in result.stdout.splitlines() if line.startswith("BENCH ")]
    if result.returncode != 0 or not lines:
        raise Failure(f"wrk failed ({result.returncode}): {result.stdout}{result.stderr}")
    figures = json.loads(lines[-1][len("BENCH "):])
    probes = prober.probes
    probes_right = sum(1 for _, outcome in probes if outcome == "right")
    delta = {k: after_net[k] - before_net.get(k, 0) for k in after_net}
    served = figures["responses"] + probes_right
    figures.update({
        "concurrency": concurrency,
        "rps": figures["responses"] / (figures["duration_us"] / 1e6),
        "cpu_us_per_response": busy_us / served if served else None,
        "server_cpu_us_per_response": ((after_group - before_group) / served
                                       if served and before_group is not None else None),
        "page_faults_per_response": ((after_faults - before_faults) / served
                                     if served and before_faults is not None else None),
        "errors": sum(figures[k] for k in ("connect_errors", "read_errors", "write_errors",
                                           "status_errors", "timeouts")),
        "passive_opens": delta["Tcp.PassiveOpens"],
        "listen_overflows": delta["TcpExt.ListenOverflows"],
        "listen_drops": delta["TcpExt.ListenDrops"],
        "peak_rss_kb": sampler.peak_rss,
        "peak_pss_kb": sampler.peak_pss,
        "peak_processes": sampler.peak_processes,
        "probes": len(probes),
        "probes_wrong": sum(1 for _, outcome in probes if outcome == "wrong"),
        "probes_unanswered": sum(1 for _, outcome in probes if outcome == "none"),
        "probe_median_ms": statistics.median(t for t, _ in probes) * 1000 if probes else None,
        "probe_max_ms": max(t for t, _ in probes) * 1000 if probes else None,
    })
    # Every connection that the server accepted was a request of wrk or of the prober: none is
    # lost or made up. Those that wrk cuts as its time runs out get no answer: at most two per
    # connection (the one in flight, and one that its last reconnect opened).
    extra = figures["passive_opens"] - served
    figures["unanswered_connections"] = extra
    if figures["wrong"] or figures["status_errors"] or figures["probes_wrong"]:
        raise Failure(f"wrong answers at c={concurrency}: {figures}")
    if figures["right"] + figures["wrong"] != figures["responses"]:
        raise Failure(f"responses not all checked at c={concurrency}: {figures}")
    if extra < 0 or extra > 2 * concurrency + figures["probes_unanswered"]:
        raise Failure(f"{figures['passive_opens']} connections for {served} responses at "
                     f"c={concurrency}")
    # Lets the workers of the level end before the next one begins.
    deadline = time.monotonic() + 6
    while len(server_pids(exe)) > rest_processes and time.monotonic() < deadline:
        reap_orphans()
        time.sleep(0.05)
    return figures


def inside(args):
    """Runs one server in this (fresh) namespace and prints its figures as JSON."""
    loopback_up()
    cpus = sorted(os.sched_getaffinity(0))
    server_cpu, load_cpu = cpus[0], cpus[1] if len(cpus) > 1 else cpus[0]
    os.sched_setaffinity(0, {load_cpu})
    binaries = json.loads(args.binaries)
    work = tempfile.mkdtemp(prefix=f"bench-{args.inside}-")
    argv, exe = server_config(args.inside, binaries, work)
    exe = os.path.realpath(exe)

    group = ControlGroup(args.inside)
    try:
        figures = measure_server(args, argv, exe, group, server_cpu, load_cpu)
    finally:
        for pid in server_pids(exe):  # only after a failure: stop_server ended them otherwise
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        while server_pids(exe) and time.monotonic() < deadline:
            reap_orphans()
            time.sleep(0.01)
        group.remove()
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(figures))


def measure_server(args, argv, exe, group, server_cpu, load_cpu):
    """One round: start-up, size and memory at rest, then one run of every level of load."""
    starts = []
    for _ in range(1 if args.quick else STARTS):
        elapsed, process = start_server(argv, server_cpu, load_cpu)
        starts.append(elapsed)
        time.sleep(0.3)
        stop_server(exe, process)
    elapsed, process = start_server(argv, server_cpu, load_cpu, group)
    time.sleep(1.0)
    reap_orphans()
    rest_processes, rest_rss, rest_pss = memory_kb(exe)
    exe_size, mapped_size = mapped_files(exe)
    if exchange(PROBE_LIMIT)[1] != "right":
        raise Failure(f"{args.inside} does not answer with {LOCATION}")

    levels = []
    for concurrency in args.levels:
        level = run_level(exe, concurrency, args.seconds, rest_processes, server_cpu, group)
        levels.append(level)
        log(f"  {args.inside} c={concurrency}: {level['rps']:.0f}/s, "
            f"{level['cpu_us_per_response']:.0f} us CPU 0, "
            f"{fmt(level.get('server_cpu_us_per_response'))} us in the server, "
            f"{fmt(level.get('page_faults_per_response'), 1)} page faults, "
            f"p99 {level['p99_us'] / 1000:.1f} ms, "
            f"errors {level['errors']:.0f}, overflows {level['listen_overflows']:.0f}")
    stop_server(exe, process)
    return {
        "server": args.inside, "start_ms_all": [s * 1000 for s in starts],
        "rest_processes": rest_processes, "rest_rss_kb": rest_rss, "rest_pss_kb": rest_pss,
        "exe_bytes": exe_size, "mapped_bytes": mapped_size, "levels": levels}


def merge_rounds(rounds):
    """One server's rounds as one result: the median of every figure, the rounds kept."""
    first = rounds[0]
    starts = [s for r in rounds for s in r["start_ms_all"]]
    merged = {"server": first["server"], "start_ms": statistics.median(starts),
              "start_ms_all": starts, "exe_bytes": first["exe_bytes"],
              "mapped_bytes": first["mapped_bytes"], "levels": []}
    for key in ("rest_processes", "rest_rss_kb", "rest_pss_kb"):
        merged[key] = statistics.median(r[key] for r in rounds)
    for i in range(len(first["levels"])):
        runs = [r["levels"][i] for r in rounds]
        level = {"runs": runs}
        for key in runs[0]:
            values = [run[key] for run in runs if isinstance(run[key], (int, float))]
            if values:
                level[key] = statistics.median(values)
        merged["levels"].append(level)
    return merged


# ------------------------------------------------------------------ report (outside)

def fmt(value, digits=0):
    return "–" if value is None else f"{value:,.{digits}f}"


def cpu_key(results):
    """The figure of CPU per response that ratios use: the server's own, from its control group,
    which other loads of the machine do not blur; CPU 0's busy time where there is no group."""
    own = all(level.get("server_cpu_us_per_response") for r in results for level in r["levels"])
    return "server_cpu_us_per_response" if own else "cpu_us_per_response"


def choose_reference(results, key):
    """The cheaper build of the reference in this run: the floor that quillgate is held to."""
    refs = [r for r in results if r["server"] in REFERENCES]
    if not refs:
        return None
    return min(refs, key=lambda r: sum(level[key] for level in r["levels"]))


def paired_ratio(server, ref, i, key):
    """The median over the rounds of the server's figure over the reference's in the same round."""
    ratios = [a[key] / b[key] for a, b in zip(server["levels"][i]["runs"], ref["levels"][i]["runs"])
              if a.get(key) and b.get(key)]
    return statistics.median(ratios) if ratios else None


def level_at(result, concurrency):
    for i, level in enumerate(result["levels"]):
        if level["concurrency"] == concurrency:
            return i, level
    return None, None


def write_report(out, machine, results, args):
    key = cpu_key(results)
    key_name = "own CPU" if key == "server_cpu_us_per_response" else "CPU 0"
    ref = choose_reference(results, key)
    levels_text = " / ".join(str(c) for c in args.levels)
    lines = [
        "# quillgate benchmark",
        "",
        f"{machine['date']}; {machine['cpu']}, {machine['cpus']} CPUs; Linux {machine['kernel']};"
        f" sources at {machine['commit']}. Command: `{' '.join(['bench/run', *sys.argv[1:]])}`.",
        "",
        "Each server alone in network and pid namespaces of its own, on port 80 of a private "
        "loopback, pinned to CPU 0; wrk pinned to CPU 1, one new TCP connection per request "
        f"(`Connection: close`), every response checked to be `301` with `Location: {LOCATION}`."
        f" {args.repeats} round(s), each running every server in turn through every level for "
        f"{args.seconds} s; figures are medians over the rounds. CPU 0 is the busy time of the "
        "server's CPU (/proc/stat) over the responses; own CPU is that of the server's processes "
        "alone (a control group's CPU accounting), which other loads of the machine do not blur."
        " Ratios to the reference are the median of each round's ratio. Page faults are those of "
        "the server's processes (a memory control group's count) over the responses. Memory is "
        "summed over all of a server's processes (smaps_rollup); the peak is sampled every "
        f"{SAMPLE_INTERVAL} s under load. A probe connection is timed every {PROBE_INTERVAL} s "
        "during each run. Listen backlog: quillgate and the fork reference 16, nginx 511, "
        "lighttpd 1024 (their defaults).",
        "",
        "C library of each build of quillgate's, as its binary shows: " + ", ".join(
            f"{name} {libc}" for name, libc in machine.get("c_libraries", {}).items()) + ". "
        "Builds: quillgate is the release build as it ships (static, musl); quillgate-glibc the "
        "same sources and flags with `-DQUILLGATE_LIBC=glibc` (static too). fork-reference-musl "
        "and fork-reference-glibc are bench/fork_reference.c built by the same GCC with the same "
        f"flags (`{' '.join([*preset_flags('musl'), *LINK_FLAGS])}`; on glibc also "
        f"`{' '.join(f for f in preset_flags('glibc') if f not in preset_flags('musl'))}`, on musl "
        f"`{' '.join(MUSL_LINK_FLAGS)}`, as quillgate's build adds), on each C library; the "
        "cheaper of the two in the run is the reference.",
        "",
    ]
    if ref:
        sums = ", ".join(f"{r['server']} {sum(level[key] for level in r['levels']):,.0f} µs"
                         for r in results if r["server"] in REFERENCES)
        lines += [f"The reference in this run: **{ref['server']}** ({key_name} per response "
                  f"summed over c = {levels_text}: {sums}).", ""]
    lines += [
        "| server | executable | + mapped files | start to listening | processes at rest | "
        "RSS at rest | PSS at rest |",
        "|---|--:|--:|--:|--:|--:|--:|",
    ]
    for r in results:
        lines.append(
            f"| {r['server']} | {fmt(r['exe_bytes'] / 1000, 1)} kB | "
            f"{fmt(r['mapped_bytes'] / 1000, 1)} kB | {fmt(r['start_ms'], 2)} ms | "
            f"{fmt(r['rest_processes'])} | {fmt(r['rest_rss_kb'])} KiB | "
            f"{fmt(r['rest_pss_kb'])} KiB |")
    lines += [
        "",
        "| server | c | responses/s | CPU 0 µs/response | own CPU µs/response | "
        f"{key_name} vs the reference | page faults/response | p50 ms | p99 ms | errors | wrong | "
        "listen overflows / drops | peak processes | peak RSS | peak PSS | "
        "probe median / max ms |",
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|",
    ]
    for r in results:
        for i, level in enumerate(r["levels"]):
            ratio = paired_ratio(r, ref, i, key) if ref else None
            lines.append(
                f"| {r['server']} | {level['concurrency']} | {fmt(level['rps'])} | "
                f"{fmt(level['cpu_us_per_response'])} | "
                f"{fmt(level.get('server_cpu_us_per_response'))} | {fmt(ratio, 2)} | "
                f"{fmt(level.get('page_faults_per_response'), 1)} | "
                f"{fmt(level['p50_us'] / 1000, 2)} | {fmt(level['p99_us'] / 1000, 2)} | "
                f"{fmt(level['errors'])} | {fmt(level['wrong'])} | "
                f"{fmt(level['listen_overflows'])} / {fmt(level['listen_drops'])} | "
                f"{fmt(level['peak_processes'])} | "
                f"{fmt(level['peak_rss_kb'])} KiB | {fmt(level['peak_pss_kb'])} KiB | "
                f"{fmt(level['probe_median_ms'], 1)} / {fmt(level['probe_max_ms'], 1)} |")
    lines += [
        "",
        "Summary (as the README shows it):",
        "",
        f"| server | disk + mapped files | start to listening | PSS at rest | {key_name} µs per "
        f"response at c = {levels_text} | listen overflows at c = {levels_text} |",
        "|---|--:|--:|--:|---|---|",
    ]
    for r in results:
        lines.append(
            f"| {r['server']} | {fmt(r['mapped_bytes'] / 1000)} kB | {fmt(r['start_ms'], 1)} ms | "
            f"{fmt(r['rest_pss_kb'])} KiB | "
            f"{' / '.join(fmt(level[key]) for level in r['levels'])} | "
            f"{' / '.join(fmt(level['listen_overflows']) for level in r['levels'])} |")
    peers = [r for r in results if r["server"] in PEERS]
    for quill in (r for r in results if r["server"] not in PEERS and r is not ref):
        facts = []
        if ref:
            facts.append(f"{key_name} per response over the reference's " + ", ".join(
                f"{fmt(paired_ratio(quill, ref, i, key), 2)} at c={level['concurrency']}"
                for i, level in enumerate(quill["levels"])))
            if key != "cpu_us_per_response":
                facts.append("CPU 0's " + ", ".join(
                    fmt(paired_ratio(quill, ref, i, "cpu_us_per_response"), 2)
                    for i in range(len(quill["levels"]))))
            overflows = []
            for concurrency in (32, 128):
                i, level = level_at(quill, concurrency)
                _, ref_level = level_at(ref, concurrency)
                if level and ref_level:
                    overflows.append(f"{fmt(level['listen_overflows'])} at c={concurrency} "
                                     f"(the reference {fmt(ref_level['listen_overflows'])})")
            if overflows:
                facts.append("listen overflows " + ", ".join(overflows))
        if peers:
            lean_pss = min(peers, key=lambda r: r["rest_pss_kb"])
            lean_map = min(peers, key=lambda r: r["mapped_bytes"])
            facts.append(f"PSS at rest {quill['rest_pss_kb'] / lean_pss['rest_pss_kb']:.2f} of "
                         f"{lean_pss['server']}'s; executable and mapped files "
                         f"{quill['mapped_bytes'] / lean_map['mapped_bytes']:.2f} of "
                         f"{lean_map['server']}'s")
        if facts:
            lines += ["", f"{quill['server']}: " + "; ".join(facts) + "."]
    lines.append("")
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write("\n".join(lines))
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump({"machine": machine, "reference": ref["server"] if ref else None,
                   "results": results}, f, indent=1)


def plot(out, results, machine):
    if shutil.which("gnuplot") is None:
        log("gnuplot is missing: no plot")
        return
    key = cpu_key(results)
    work = tempfile.mkdtemp(prefix="bench-plot-")
    blocks = []
    for r in results:
        path = os.path.join(work, f"{r['server']}.dat")
        with open(path, "w") as f:
            for level in r["levels"]:
                f.write(f"{level['concurrency']} {level['rps']} {level[key]} "
                        f"{level['p99_us'] / 1000}\n")
        blocks.append((r["server"], path))

    def series(column):
        return ", ".join(f"'{path}' using 1:{column} with linespoints lw 2 title '{name}'"
                         for name, path in blocks)

    cpu_title = ("server's own CPU time per response (µs)"
                 if key == "server_cpu_us_per_response" else "CPU 0 time per response (µs)")
    title = (f"quillgate benchmark, {machine['date']}: {machine['cpu']}, Linux "
             f"{machine['kernel']}; across: concurrent connections")
    script = f"""set terminal pngcairo size 1500,520 font ',10'
set output '{os.path.join(out, "results.png")}'
set multiplot layout 1,3 title '{title}'
set logscale x 2
set xrange [0.8:160]
set xtics (1, 8, 32, 128)
set key below horizontal
set grid
set title 'responses per second'
set yrange [0:*]
plot {series(2)}
set title "{cpu_title}"
set logscale y
set yrange [*:*]
plot {series(3)}
set title 'latency p99 (ms)'
plot {series(4)}
unset multiplot
"""
    script_path = os.path.join(work, "plot.gp")
    with open(script_path, "w") as f:
        f.write(script)
    subprocess.run(["gnuplot", script_path], check=True)
    shutil.rmtree(work, ignore_errors=True)


def outside(args):
    if os.geteuid() != 0:
        log("skipped: needs root (namespaces, port 80, packages)")
        return SKIPPED
    if not install(PACKAGES + (() if args.quick else FULL_PACKAGES)):
        raise Failure("scripts/install-deps could not install what the benchmark needs")
    try:
        unshare = require_namespaces()
    except Skip as e:
        log(f"skipped: {e}")
        return SKIPPED
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="bench-")
    try:
        return measure_all(args, work, unshare)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def build_all(names, args, work):
    extras = dict(e.split("=", 1) for e in args.extra)
    binaries = {}
    for name in names:
        if name in extras:
            binaries[name] = os.path.realpath(extras[name])
        elif name in REFERENCES:
            binaries[name] = build_reference(work, name.rsplit("-", 1)[1])
        elif name == "quillgate":
            binaries[name] = os.path.realpath(args.quillgate or build_quillgate("musl"))
        elif name == "quillgate-glibc":
            binaries[name] = os.path.realpath(args.quillgate_glibc or build_quillgate("glibc"))
        elif name not in PEERS:
            raise Failure(f"unknown server {name}: give its binary with --extra {name}=BINARY")
    # Servers are told apart by their executable's path: two names, two files.
    if len(set(binaries.values())) != len(binaries):
        raise Failure("two servers have the same binary")
    return binaries


def measure_all(args, work, unshare):
    names = args.servers.split(",") if args.servers else list(
        QUICK_SERVERS if args.quick else SERVERS)
    names += [e.split("=", 1)[0] for e in args.extra if e.split("=", 1)[0] not in names]
    binaries = build_all(names, args, work)
    machine = machine_description()
    # What each build of quillgate's was linked with, read from the binary: a binary given in
    # place of a build shows here for what it is.
    machine["c_libraries"] = {name: c_library(binary) for name, binary in binaries.items()
                              if name not in REFERENCES}
    rounds = {name: [] for name in names}
    for round_number in range(args.repeats):
        # Each round starts with another server, so that none is always first after a pause.
        shift = round_number % len(names)
        for name in names[shift:] + names[:shift]:
            log(f"== {name}, round {round_number + 1} of {args.repeats}")
            command = namespace_command(unshare, [
                sys.executable, os.path.realpath(__file__), "--inside", name,
                "--binaries", json.dumps(binaries), "--seconds", str(args.seconds),
                "--levels", ",".join(str(c) for c in args.levels)])
            if args.quick:
                command.append("--quick")
            result = subprocess.run(command, stdout=subprocess.PIPE, text=True, check=False)
            if result.returncode != 0:
                log(f"FAILED: {name} (status {result.returncode})")
                return 1
            rounds[name].append(json.loads(result.stdout.strip().splitlines()[-1]))
    results = [merge_rounds(rounds[name]) for name in names]
    write_report(args.out, machine, results, args)
    if not args.quick:
        plot(args.out, results, machine)
    with open(os.path.join(args.out, "results.md")) as f:
        print(f.read())
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="quillgate and the musl reference, one second per level")
    parser.add_argument("--out", default=os.path.join(BENCH_DIR, "results"))
    parser.add_argument("--quillgate", help="use this binary instead of building one")
    parser.add_argument("--quillgate-glibc", help="use this binary instead of building one")
    parser.add_argument("--extra", action="append", default=[], metavar="NAME=BINARY",
                        help="also measure this build of quillgate's, under this name")
    parser.add_argument("--servers", help="a comma-separated subset of " + ",".join(SERVERS))
    parser.add_argument("--seconds", type=int)
    parser.add_argument("--repeats", type=int, help="rounds")
    parser.add_argument("--levels", type=lambda s: [int(c) for c in s.split(",")],
                        default=list(LEVELS))
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    parser.add_argument("--binaries", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.seconds is None:
        args.seconds = 1 if args.quick else 5
    if args.repeats is None:
        args.repeats = 1 if args.quick else 3
    try:
        if args.inside:
            inside(args)
            return 0
        return outside(args)
    except Failure as failure:
        log(f"FAIL: {failure}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
