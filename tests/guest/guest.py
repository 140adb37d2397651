#!/usr/bin/env python3
"""Boots a target CPU's own Linux kernel under full-system emulation (qemu-system-*) with an
initramfs of the target's quillgate, its static unit tests and a small userland, and reads the
checks' results from the guest's serial console. qemu-user refuses seccomp, so this is where
the jail runs on ARM, MIPS and 32-bit x86 at all.

    b=build/target-arm64
    PYTHONPATH=tests:tests/e2e tests/guest/guest.py --cpu arm64 --binary $b/quillgate \\
        --unit-tests $b/tests/unit_tests --cache $b/guest --init-script $b/dist/quillgate.init \\
        --start-helper $b/run-unprivileged --hold-clients $b/tests/guest/hold_clients

The kernel is Debian's own for the CPU (arm64, armhf, armel's for the Raspberry Pi with its
device tree mended for QEMU, mipsel, amd64, i386's 686, and Debian 13's for riscv64), fetched
with apt-get download and unpacked with dpkg-deb -x, never installed; the userland is the CPU's
busybox-static alone, as on a router, with what we ship: the daemon, its start helper and the
configured init script, which starts the service (the init is tests/guest/init.sh). Each guest
has the memory of the smallest machine it stands for (64 MiB where the kernel boots in it).
Debian 12 has no riscv64: its kernel and BusyBox come from Debian 13 through an apt
configuration of the guest's own under --cache, from the archive and through the proxy that this
machine's apt has (scripts/debian-archive; QUILLGATE_DEBIAN_ARCHIVE sets another archive). Big-endian MIPS has neither in Debian: its
kernel is built from Debian's linux-source-6.1 (only the options of
tests/guest/mips-malta-be.config), and its BusyBox is the static one that the build makes from
Debian's source (cmake/busybox_from_source.cmake; --busybox
build/target-mips/busybox-from-source/busybox). Everything fetched or built is kept under
--cache, the kernel built here under the hash of its configuration.

Nothing here runs anything of the guest's on this machine, nor changes its apt or dpkg
configuration: the only commands are apt, dpkg-deb,
make for the kernel, fdtget and fdtput for a device tree, and qemu-system, without a network
device.

Exit status: 0 passed, 1 failed, 2 usage error, 77 skipped (no qemu-system for the CPU, or no
kernel to be had), which --required, as the build's tests run it, turns into 1.
"""

import argparse
import dataclasses
import gzip
import hashlib
import os
import re
import select
import shlex
import shutil
import stat
import subprocess
import sys
import tarfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
ARCHIVE_HELPER = os.path.join(SOURCE_DIR, "scripts", "debian-archive")
SKIPPED = 77

# What the guest prints on its console (init.sh).
BEGIN = re.compile(r"GUEST BEGIN (.*)")
# What the kernel says when the guest's init has died: the machine goes no further.
DEAD = re.compile(r"Kernel panic|Attempted to kill init|System halted")
RESULT = re.compile(r"GUEST (PASS|FAIL) (.*)")
SUMMARY = re.compile(r"GUEST SUMMARY (\S+): (\d+) passed, (\d+) failed")
# What a flood in the guest measured (init.sh's flood_at_cap).
WORKER_COST = re.compile(r"WORKER COST (\S+) (\S+): (\d+) workers, (\d+) KiB charged, "
                         r"(\d+) KiB of free memory")


@dataclasses.dataclass
class Cpu:
    deb_arch: str               # Debian's name of the architecture
    triple: str                 # Debian's multiarch triple, and its cross toolchain's folder
    qemu: str                   # the qemu-system program
    machine: tuple              # its options for the board and CPU
    console: str                # the kernel's name of the board's serial port
    kernel_package: str = ""    # Debian's metapackage of the kernel; empty: built here
    memory: int = 64            # MiB: a small router's
    cross: str = ""             # the cross toolchain's triple, where it is not the multiarch one
    device_tree: str = ""       # the board's device tree in the kernel package, mended (mend_dtb)
    kernel_options: str = ""    # more of the kernel's command line
    kernel_needs: tuple = ()    # more options that the kernel must have built in
    suite: str = ""             # Debian's release to take the packages from, through an apt
                                # configuration of the guest's own (suite_apt); empty: this
                                # machine's apt, which knows the CPU as a dpkg architecture

    @property
    def toolchain(self):
        return self.cross or self.triple


CPUS = {
    # Debian's amd64 kernel does not boot in less than 96 MiB.
    "amd64": Cpu("amd64", "x86_64-linux-gnu", "qemu-system-x86_64", ("-M", "pc"), "ttyS0",
                 "linux-image-amd64", memory=96),
    "arm64": Cpu("arm64", "aarch64-linux-gnu", "qemu-system-aarch64",
                 ("-M", "virt", "-cpu", "cortex-a57"), "ttyAMA0", "linux-image-arm64"),
    # Debian's armmp kernel knows the virt board, whose device tree qemu makes itself.
    "armhf": Cpu("armhf", "arm-linux-gnueabihf", "qemu-system-arm", ("-M", "virt"), "ttyAMA0",
                 "linux-image-armmp"),
    "mipsel": Cpu("mipsel", "mipsel-linux-gnu", "qemu-system-mipsel", ("-M", "malta"), "ttyS0",
                  "linux-image-4kc-malta"),
    # Nothing of Debian's: the kernel is built here, and BusyBox comes from the build (--busybox).
    "mips": Cpu("mips", "mips-linux-gnu", "qemu-system-mips", ("-M", "malta"), "ttyS0"),
    # ARMv6 (the Pi Zero's ARM1176) on Debian's kernel for armel's Raspberry Pis: the daemon is
    # built for ARMv5TE, which runs there. QEMU's raspi0 has the Pi Zero's 512 MiB and no other
    # size, and no device tree of its own: the kernel's, mended (mend_dtb). Its serial port comes
    # up late in the boot: earlycon shows what happens before, a crash included, at once.
    "armel": Cpu("armel", "arm-linux-gnueabi", "qemu-system-arm", ("-M", "raspi0"), "ttyAMA0",
                 "linux-image-rpi", memory=512, device_tree="bcm2835-rpi-zero.dtb",
                 kernel_options="earlycon"),
    # Debian's 686 kernel needs cmov, which qemu's default 32-bit model has; the daemon's own
    # Pentium baseline is proven under qemu-user. The cross toolchain is i686's, the multiarch
    # triple i386's.
    "i386": Cpu("i386", "i386-linux-gnu", "qemu-system-i386", ("-M", "pc"), "ttyS0",
                "linux-image-686", cross="i686-linux-gnu"),
    # Debian 12 has no riscv64; Debian 13's kernel and BusyBox are taken. OpenSBI, the firmware
    # that qemu-system-data ships (-bios default), starts the kernel, which finds the virt
    # board's serial port in the device tree that qemu makes. The hart is SiFive's U54, plain
    # RV64GC, as under qemu-user. In 64 MiB, that kernel says nothing after OpenSBI's banner.
    "riscv64": Cpu("riscv64", "riscv64-linux-gnu", "qemu-system-riscv64",
                   ("-M", "virt", "-cpu", "sifive-u54", "-bios", "default"), "ttyS0",
                   "linux-image-riscv64", memory=96, kernel_needs=("SERIAL_OF_PLATFORM",),
                   suite="trixie"),
}

MIPS_FRAGMENT = os.path.join(HERE, "mips-malta-be.config")
KERNEL_SOURCE_PACKAGE = "linux-source-6.1"


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def log(message):
    print(f"guest: {message}", flush=True)


def run(argv, cwd=None, what=None, capture=True):
    result = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, text=True,
                            capture_output=capture)
    if result.returncode != 0:
        detail = (result.stderr or "").strip() if capture else ""
        raise Failure(f"{what or ' '.join(argv)} failed ({result.returncode}): {detail}")
    return result.stdout if capture else ""


# ---------------------------------------------------------------- Debian's packages

def apt_show(names, apt_env=None):
    """What apt knows of the candidate version of each package (NAME:ARCH, or NAME for one of
    every architecture), in one call: apt-cache reads all of its lists on every call (Debian's
    images keep no cache of them), which takes seconds. Returns {(name, arch): {field: value}};
    a package apt does not know is missing from it. apt_env: the environment of another apt
    configuration (suite_apt), or None for the machine's."""
    result = subprocess.run(["apt-cache", "show", "--no-all-versions", *names], env=apt_env,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True)
    known = {}
    for stanza in result.stdout.split("\n\n"):
        fields = {}
        for line in stanza.splitlines():
            if line[:1] not in (" ", "\t", "") and ":" in line:
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        if "Package" in fields and "Architecture" in fields:
            known[(fields["Package"], fields["Architecture"])] = fields
    return known


def version_of(known, name, arch):
    fields = known.get((name, arch))
    if fields is None:
        raise Skip(f"apt knows no {name}:{arch} (is the architecture added to dpkg "
                   "and apt-get update run?)")
    return fields["Version"]


def kernel_package(known, cpu, apt_env=None):
    """The versioned kernel package, and its version, that the metapackage depends on today
    (linux-image-6.1.0-58-arm64)."""
    meta = known.get((cpu.kernel_package, cpu.deb_arch))
    if meta is None:
        raise Skip(f"apt knows no {cpu.kernel_package}:{cpu.deb_arch} (is the architecture "
                   "added to dpkg and apt-get update run?)")
    found = re.search(r"\b(linux-image-\d[^\s,(]*)(?: \(= ([^)]+)\))?", meta.get("Depends", ""))
    if not found:
        raise Skip(f"cannot tell the kernel package from {cpu.kernel_package}'s Depends: "
                   f"{meta.get('Depends')}")
    version = found.group(2)
    if version is None:
        version = version_of(apt_show([f"{found.group(1)}:{cpu.deb_arch}"], apt_env),
                             found.group(1), cpu.deb_arch)
    return found.group(1), version


def fetch(cache, wanted, apt_env=None):
    """The .deb of each (name, arch, version) of `wanted`, downloaded into the cache once, all
    that are missing in one apt-get download. Returns their paths, in order."""
    debs = os.path.join(cache, "debs")
    os.makedirs(debs, exist_ok=True)
    paths, missing = [], []
    for name, arch, version in wanted:
        path = os.path.join(debs, f"{name}_{version.replace(':', '%3a')}_{arch}.deb")
        paths.append(path)
        if not os.path.exists(path):
            missing.append(f"{name}:{arch}={version}" if arch != "all" else f"{name}={version}")
    if missing:
        log(f"fetching {' '.join(missing)}")
        result = subprocess.run(["apt-get", "download", "-q", *missing], cwd=debs, env=apt_env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
        lost = [p for p in paths if not os.path.exists(p)]
        if result.returncode != 0 or lost:
            raise Skip(f"apt-get download {' '.join(missing)} failed: {result.stderr.strip()}")
    return paths


def unpack(cache, deb, only=None):
    """The folder where `deb` is unpacked (dpkg-deb -x), once; with `only`, a tuple of paths in
    the package (./boot/, a device tree's file), just those: a kernel's thousands of modules are
    not needed."""
    folder = os.path.join(cache, "unpacked", os.path.basename(deb)[:-len(".deb")])
    if not os.path.isdir(folder):
        partial = folder + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        os.makedirs(partial)
        if only is None:
            run(["dpkg-deb", "-x", deb, partial])
        else:
            with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL) as p:
                with tarfile.open(fileobj=p.stdout, mode="r|") as archive:
                    for member in archive:
                        if member.name.startswith(only) and (member.isfile() or member.isdir()):
                            archive.extract(member, partial, set_attrs=False)
            if p.returncode != 0:
                raise Failure(f"dpkg-deb --fsys-tarfile {deb} failed ({p.returncode})")
        os.rename(partial, folder)
    return folder


# ---------------------------------------------------------------- the kernel

USERLAND_PACKAGES = ("busybox-static",)
# How long the lists of another release's apt configuration serve: the archive drops the
# versions that a point release or a security update replaces.
SUITE_LISTS_SECONDS = 24 * 3600


def debian_archive(*args):
    """What scripts/debian-archive prints for ARGS: the address of the archive that serves a
    Debian release (SUITE), or the proxy that this machine's apt reaches it through (--proxy
    SUITE; empty for none)."""
    result = subprocess.run(["sh", ARCHIVE_HELPER, *args], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise Skip(f"where Debian's packages come from: {result.stderr.strip()}")
    return result.stdout.strip()


def suite_apt(cpu, cache):
    """The environment in which apt takes the CPU's packages from Debian's release cpu.suite,
    through a configuration of the guest's own in CACHE/apt-SUITE (sources list, lists, state,
    cache, and the CPU as the one architecture), named by APT_CONFIG: apt reads none of the
    machine's configuration then, and dpkg is not told of the architecture. Of the machine's
    apt it takes the archive and the proxy (debian_archive). The lists are fetched when
    missing, a day old, or from another archive."""
    archive = debian_archive(cpu.suite)
    proxy = debian_archive("--proxy", cpu.suite)
    root = os.path.join(cache, f"apt-{cpu.suite}")
    for folder in ("etc/apt.conf.d", "etc/preferences.d", "etc/sources.list.d",
                   "etc/trusted.gpg.d", "state/lists/partial", "cache/archives/partial"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    with open(os.path.join(root, "etc/sources.list"), "w") as f:
        f.write(f"deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] {archive} "
                f"{cpu.suite} main\n")
    open(os.path.join(root, "state/status"), "a").close()  # no package is installed there
    config = os.path.join(root, "apt.conf")
    with open(config, "w") as f:
        # As root apt would hand the downloads to its _apt user, who may not write here.
        f.write(f'Dir::Etc "{root}/etc";\nDir::State "{root}/state";\n'
                f'Dir::State::status "{root}/state/status";\nDir::Cache "{root}/cache";\n'
                f'APT::Architecture "{cpu.deb_arch}";\n'
                f'APT::Architectures {{ "{cpu.deb_arch}"; }};\n'
                'APT::Sandbox::User "root";\nAcquire::Languages "none";\n'
                'Acquire::GzipIndexes "true";\n')
        if proxy:
            f.write(f'Acquire::http::Proxy "{proxy}";\nAcquire::https::Proxy "{proxy}";\n')
    apt_env = dict(os.environ, APT_CONFIG=config)
    # Holds the archive that the lists were fetched from.
    fetched = os.path.join(root, "lists-fetched")
    lists = os.path.join(root, "state/lists")
    has_lists = any("_Packages" in name for name in os.listdir(lists))
    fetched_from = None
    if os.path.exists(fetched):
        with open(fetched) as f:
            fetched_from = f.read().strip()
    if (not has_lists or fetched_from != archive
            or time.time() - os.path.getmtime(fetched) > SUITE_LISTS_SECONDS):
        log(f"fetching the lists of Debian's {cpu.suite} for {cpu.deb_arch} from {archive}"
            + (" through apt's proxy" if proxy else ""))
        result = subprocess.run(["apt-get", "update", "-q"], env=apt_env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
        # apt-get update says only a warning when an index cannot be had (no network).
        has_lists = any("_Packages" in name for name in os.listdir(lists))
        if result.returncode != 0 or not has_lists or "\nW: " in "\n" + result.stderr:
            problem = f"apt-get update for {cpu.suite} ({config}): {result.stderr.strip()}"
            if not has_lists:
                raise Skip(problem)
            log(f"{problem}; going on with the lists fetched before")
        else:
            with open(fetched, "w") as f:
                f.write(archive + "\n")
    return apt_env


def debian_packages(cpu, cache):
    """The .debs of the kernel and the userland for a CPU that Debian has: {name: path}."""
    apt_env = suite_apt(cpu, cache) if cpu.suite else None
    names = (cpu.kernel_package, *USERLAND_PACKAGES)
    known = apt_show([f"{name}:{cpu.deb_arch}" for name in names], apt_env)
    kernel, kernel_version = kernel_package(known, cpu, apt_env)
    wanted = [(kernel, cpu.deb_arch, kernel_version)]
    wanted += [(name, cpu.deb_arch, version_of(known, name, cpu.deb_arch))
               for name in USERLAND_PACKAGES]
    return dict(zip(("kernel", *USERLAND_PACKAGES), fetch(cache, wanted, apt_env)))


def debian_kernel(cpu, cache, deb):
    """The kernel image of the package, the board's device tree (mended) or None, the package's
    name, and the options built into the kernel."""
    package = os.path.basename(deb).split("_")[0]
    # Debian keeps the device trees beside the modules: /usr/lib/linux-image-6.1.0-50-rpi/.
    device_tree = f"./usr/lib/{package}/{cpu.device_tree}" if cpu.device_tree else None
    root = unpack(cache, deb, only=("./boot/",) + ((device_tree,) if device_tree else ()))
    boot = os.path.join(root, "boot")
    images = [n for n in os.listdir(boot) if n.startswith(("vmlinuz-", "vmlinux-"))]
    if len(images) != 1:
        raise Failure(f"{package} holds no single kernel image in /boot: {images}")
    config = os.path.join(boot, "config-" + images[0].split("-", 1)[1])
    options = check_kernel_config(config, package, cpu.console, cpu.kernel_needs)
    if device_tree is None:
        return os.path.join(boot, images[0]), None, package, options
    source = os.path.join(root, device_tree)
    if not os.path.isfile(source):
        raise Failure(f"{package} holds no {device_tree}")
    return os.path.join(boot, images[0]), mend_dtb(cache, source), package, options


# The Pi's power management block: its second register range (named "asb") is the bridge to the
# power domains, which QEMU's raspi boards do not emulate. With it in the device tree the kernel
# adds its bcm2835-power driver, which oopses in its probe on the missing hardware, and the boot
# stops there. Without it the watchdog, and the power off through it, still work.
PM_NODE = "/soc/watchdog@7e100000"
PM_UNEMULATED = "asb"


def mend_dtb(cache, source):
    """A copy of the device tree `source` without the power block's unemulated range, made with
    device-tree-compiler's fdtget and fdtput."""
    for tool in ("fdtget", "fdtput"):
        if shutil.which(tool) is None:
            raise Skip(f"{tool} (device-tree-compiler) is needed to mend "
                       f"{os.path.basename(source)}")
    mended = os.path.join(cache, os.path.basename(source)[:-len(".dtb")] + "-mended.dtb")
    shutil.copyfile(source, mended)

    def get(node, prop, kind):
        return run(["fdtget", "-t", kind, mended, node, prop]).split()
    names = get(PM_NODE, "reg-names", "s")
    cells = get(PM_NODE, "reg", "x")
    per_range = sum(int(get("/soc", f"#{what}-cells", "u")[0]) for what in ("address", "size"))
    if PM_UNEMULATED not in names or len(cells) != per_range * len(names):
        raise Failure(f"{source}: {PM_NODE} has reg-names {names} and reg {cells}, not the "
                      f"'{PM_UNEMULATED}' range to take out")
    drop = names.index(PM_UNEMULATED)
    del cells[drop * per_range:(drop + 1) * per_range]
    del names[drop]
    run(["fdtput", "-t", "x", mended, PM_NODE, "reg", *cells])
    run(["fdtput", "-t", "s", mended, PM_NODE, "reg-names", *names])
    if get(PM_NODE, "reg-names", "s") != names:
        raise Failure(f"fdtput did not take {PM_UNEMULATED} out of {mended}")
    return mended


# What the guest needs built into the kernel: no module is loaded in the guest.
NEEDED_OPTIONS = ("BLK_DEV_INITRD", "DEVTMPFS", "TMPFS", "PROC_FS", "SYSFS", "SECCOMP",
                  "SECCOMP_FILTER", "UNIX", "INET", "BINFMT_ELF")
CONSOLE_OPTIONS = {"ttyS0": ("SERIAL_8250", "SERIAL_8250_CONSOLE"),
                   "ttyAMA0": ("SERIAL_AMBA_PL011", "SERIAL_AMBA_PL011_CONSOLE")}


def check_kernel_config(config, what, console, more=()):
    """The options built into the kernel, once those it needs are found among them."""
    with open(config) as f:
        built_in = {m.group(1) for m in re.finditer(r"^CONFIG_(\w+)=y$", f.read(), re.M)}
    missing = sorted(set(NEEDED_OPTIONS + CONSOLE_OPTIONS[console] + tuple(more)) - built_in)
    if missing:
        raise Failure(f"{what} lacks, built in: {', '.join('CONFIG_' + o for o in missing)}")
    return built_in


def fragment_options():
    """The options that the big-endian MIPS fragment builds in (CONFIG_X=y), without CONFIG_:
    what a kernel built with it has, once check_fragment has passed."""
    with open(MIPS_FRAGMENT) as f:
        return set(re.findall(r"^CONFIG_(\w+)=y$", f.read(), re.M))


def mips_kernel(cache, jobs):
    """vmlinux for big-endian Malta, built from Debian's kernel source with the fragment, its
    name, and the options built into it; kept under a name made of the source package's version
    and the fragment's hash."""
    version = version_of(apt_show([KERNEL_SOURCE_PACKAGE]), KERNEL_SOURCE_PACKAGE, "all")
    for tool in ("mips-linux-gnu-gcc", "make", "flex", "bison", "bc"):
        if shutil.which(tool) is None:
            raise Skip(f"{tool} is needed to build the big-endian MIPS kernel")
    with open(MIPS_FRAGMENT, "rb") as f:
        fragment_hash = hashlib.sha256(f.read() + version.encode()).hexdigest()[:16]
    built = os.path.join(cache, "kernel", f"vmlinux-{version}-{fragment_hash}")
    if os.path.exists(built):
        return built, f"{KERNEL_SOURCE_PACKAGE} {version} (built, cached)", fragment_options()

    deb, = fetch(cache, [(KERNEL_SOURCE_PACKAGE, "all", version)])
    source_root = os.path.join(cache, "kernel", f"source-{version}")
    tree = os.path.join(source_root, "linux-source-6.1")
    if not os.path.isdir(tree):
        shutil.rmtree(source_root, ignore_errors=True)
        log(f"unpacking {os.path.basename(deb)}")
        package = unpack(cache, deb)
        tarball = os.path.join(package, "usr/src/linux-source-6.1.tar.xz")
        os.makedirs(source_root)
        run(["tar", "-xJf", tarball, "-C", source_root])
        shutil.rmtree(package)
        if not os.path.isdir(tree):
            raise Failure(f"{deb} holds no linux-source-6.1 tree")
    out = os.path.join(cache, "kernel", f"build-{fragment_hash}")
    make = ["make", "-s", f"O={out}", "ARCH=mips", "CROSS_COMPILE=mips-linux-gnu-"]
    # The objects of an earlier configuration's build, if any: make then rebuilds only what the
    # options changed touch (each object records the options it depends on).
    earlier = [os.path.join(cache, "kernel", n) for n in os.listdir(os.path.join(cache, "kernel"))
               if n.startswith("build-")]
    if earlier and not os.path.isdir(out):
        os.rename(max(earlier, key=os.path.getmtime), out)
    os.makedirs(out, exist_ok=True)
    config = os.path.join(out, ".config")
    log(f"configuring the big-endian MIPS kernel in {out}")
    run([*make, f"KCONFIG_ALLCONFIG={MIPS_FRAGMENT}", "allnoconfig"], cwd=tree)
    check_fragment(config)
    log(f"building the big-endian MIPS kernel (make -j{jobs} vmlinux)")
    started = time.monotonic()
    result = subprocess.run([*make, f"-j{jobs}", "vmlinux"], cwd=tree, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise Failure(f"the kernel build failed:\n{result.stdout[-3000:]}{result.stderr[-3000:]}")
    log(f"built the big-endian MIPS kernel in {time.monotonic() - started:.0f} s")
    os.makedirs(os.path.dirname(built), exist_ok=True)
    shutil.copyfile(os.path.join(out, "vmlinux"), built + ".partial")
    os.rename(built + ".partial", built)
    return built, f"{KERNEL_SOURCE_PACKAGE} {version} (built)", fragment_options()


def check_fragment(config):
    """Every option the fragment sets came out so: Kconfig drops quietly what it cannot have."""
    with open(config) as f:
        final = f.read().splitlines()
    values = {}
    for line in final:
        m = re.match(r"(CONFIG_\w+)=(.*)", line) or re.match(r"# (CONFIG_\w+) is not set", line)
        if m:
            values[m.group(1)] = m.group(2) if m.lastindex == 2 else "n"
    wrong = []
    with open(MIPS_FRAGMENT) as f:
        for line in f:
            m = re.match(r"(CONFIG_\w+)=(.*)", line.strip()) or \
                re.match(r"# (CONFIG_\w+) is not set", line.strip())
            if not m:
                continue
            wanted = m.group(2) if m.lastindex == 2 else "n"
            if values.get(m.group(1), "n") != wanted:
                wrong.append(f"{m.group(1)}={values.get(m.group(1), 'n')} (wanted {wanted})")
    if wrong:
        raise Failure("the big-endian MIPS configuration did not take: " + ", ".join(wrong))


# ---------------------------------------------------------------- the initramfs

class Cpio:
    """A newc archive, written in memory: what the kernel unpacks as its first root."""

    def __init__(self):
        self.data = bytearray()
        self.inode = 1000
        self.names = set()

    def _entry(self, name, mode, body=b"", rdev=(0, 0)):
        name = name.lstrip("/")
        if name in self.names:
            raise Failure(f"{name} twice in the initramfs")
        self.names.add(name)
        self.inode += 1
        encoded = name.encode() + b"\0"
        fields = (self.inode, mode, 0, 0, 1, 0, len(body), 0, 0, rdev[0], rdev[1], len(encoded), 0)
        self.data += b"070701" + b"".join(b"%08X" % v for v in fields) + encoded
        self.data += b"\0" * (-len(self.data) % 4)
        self.data += body
        self.data += b"\0" * (-len(self.data) % 4)

    def directory(self, name, mode=0o755):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            path = "/".join(parts[:i])
            if path not in self.names:
                self._entry(path, stat.S_IFDIR | mode)

    def _parent(self, name):
        parent = os.path.dirname(name.strip("/"))
        if parent:
            self.directory(parent)

    def file(self, name, body, mode=0o644):
        self._parent(name)
        self._entry(name, stat.S_IFREG | mode, body)

    def copy(self, name, source, mode=None):
        with open(source, "rb") as f:
            body = f.read()
        if mode is None:
            mode = 0o755 if os.access(source, os.X_OK) else 0o644
        self.file(name, body, mode)

    def char_device(self, name, major, minor, mode=0o600):
        self._parent(name)
        self._entry(name, stat.S_IFCHR | mode, rdev=(major, minor))

    def finish(self):
        self._entry("TRAILER!!!", 0)
        self.data += b"\0" * (-len(self.data) % 512)
        return bytes(self.data)


def add_cases(cpio, cpu_name):
    """The cases of tests/e2e/e2e.py's tables, as files: each request head and its exact answer,
    and the port arguments as a shell file for init.sh."""
    import e2e  # the one table of cases; CTest puts tests/ and tests/e2e on Python's path

    cpio.file("cases/cpu", cpu_name.encode() + b"\n")
    for i, (head, location) in enumerate(e2e.HEADS):
        cpio.file(f"cases/heads/{i:02d}.req", head)
        cpio.file(f"cases/heads/{i:02d}.exp", e2e.redirect(location))
    pieces = [b"GET /seg", b"mented?q=1 HTTP/1.1\r\nHo", b"st: seg.example\r\n", b"\r", b"\n"]
    for i, piece in enumerate(pieces):
        cpio.file(f"cases/segmented/{i}.piece", piece)
    cpio.file("cases/segmented/expected", e2e.redirect(b"https://seg.example/segmented?q=1"))
    cpio.file("cases/half_closed_empty.exp", e2e.redirect(b"https://localhost/"))

    request = b"GET /p?q=1 HTTP/1.1\r\nHost: example.test:8080\r\n\r\n"
    cpio.file("cases/ports/request", request)
    lines = ["# port_case EXPECTED ARGUMENT...: one row of e2e.py's PORT_ARGUMENTS"]
    answers = {}
    for i, (args, port) in enumerate(e2e.PORT_ARGUMENTS):
        authority = b"example.test" if port == 443 else b"example.test:%d" % port
        answer = e2e.redirect(b"https://" + authority + b"/p?q=1")
        answers[port] = answer
        cpio.file(f"cases/ports/{i:02d}.exp", answer)
        words = " ".join(shlex.quote(a) for a in args)
        lines.append(f"port_case /cases/ports/{i:02d}.exp {words} || problems=$((problems + 1))")
    cpio.file("cases/ports.sh", ("\n".join(lines) + "\n").encode())
    for port in (443, 8443):
        authority = b"example.test" if port == 443 else b"example.test:%d" % port
        cpio.file(f"cases/ports/{port}.exp", e2e.redirect(b"https://" + authority + b"/p?q=1"))


def add_init_script(cpio, args):
    """A configured init script (dist/quillgate.init.in) as /etc/init.d/quillgate, the daemon
    and its start helper where it looks for them too, and for init.sh the paths of the daemon,
    the defaults file and the start helper that the script names."""
    with open(args.init_script) as f:
        text = f.read()
    paths = dict(re.findall(r"^(DAEMON|RUN_UNPRIVILEGED|DEFAULTS)=(/\S+)$", text, re.M))
    if set(paths) != {"DAEMON", "RUN_UNPRIVILEGED", "DEFAULTS"}:
        raise Failure(f"{args.init_script} names no DAEMON=/..., RUN_UNPRIVILEGED=/... and "
                      "DEFAULTS=/...")
    cpio.copy("etc/init.d/quillgate", args.init_script, 0o755)
    if paths["DAEMON"] != "/usr/sbin/quillgate":
        cpio.copy(paths["DAEMON"], args.binary, 0o755)
    cpio.copy(paths["RUN_UNPRIVILEGED"], args.start_helper, 0o755)
    cpio.file("cases/init-script",
              f"{paths['DAEMON']}\n{paths['DEFAULTS']}\n{paths['RUN_UNPRIVILEGED']}\n".encode())


def build_initramfs(cpu_name, cpu, args, cache, debs, audits):
    """The initramfs; `audits`: the kernel is known to record each process that seccomp kills
    (CONFIG_AUDITSYSCALL), so init.sh must find the unit tests' among its records."""
    cpio = Cpio()
    for folder in ("dev", "proc", "sys", "tmp", "run", "etc", "bin", "sbin", "usr/bin",
                   "usr/sbin", "usr/lib/quillgate-guest"):
        cpio.directory(folder)
    cpio.char_device("dev/console", 5, 1)
    cpio.char_device("dev/null", 1, 3, 0o666)
    cpio.copy("usr/sbin/quillgate", args.binary, 0o755)
    cpio.copy("usr/lib/quillgate-guest/unit_tests", args.unit_tests, 0o755)
    cpio.file("etc/passwd", b"root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n")
    cpio.file("etc/group", b"root:x:0:\nnogroup:x:65534:\n")
    cpio.file("etc/nsswitch.conf", b"passwd: files\ngroup: files\n")
    add_cases(cpio, cpu_name)
    if audits:
        cpio.file("cases/audits", b"CONFIG_AUDITSYSCALL=y\n")
    cpio.copy("usr/lib/quillgate-guest/hold_clients", args.hold_clients, 0o755)
    if args.tasks_max is not None:
        cpio.file("cases/tasks-max", f"{args.tasks_max}\n".encode())
    if args.busybox:
        # A CPU without Debian's busybox-static: the build's own.
        cpio.copy("bin/busybox", args.busybox, 0o755)
    else:
        busybox = unpack(cache, debs["busybox-static"])
        # Debian 13's package has it in /usr/bin, with /usr merged; Debian 12's in /bin.
        found = [path for path in (os.path.join(busybox, "bin/busybox"),
                                   os.path.join(busybox, "usr/bin/busybox"))
                 if os.path.isfile(path)]
        if not found:
            raise Failure(f"{os.path.basename(debs['busybox-static'])} holds no busybox")
        cpio.copy("bin/busybox", found[0], 0o755)
    cpio.copy("init", os.path.join(HERE, "init.sh"), 0o755)
    add_init_script(cpio, args)
    image = cpio.finish()
    path = os.path.join(cache, "initramfs.cpio.gz")
    with gzip.open(path, "wb", compresslevel=1) as f:
        f.write(image)
    return path, len(image)


# ---------------------------------------------------------------- system call names

def syscall_names(cpu):
    """{number: name} of the CPU's system calls, from the cross compiler's <sys/syscall.h>
    (__NR_read 63, or (__NR_Linux + 3) on MIPS), to name the calls in the kernel's records of
    what the jail killed. Empty when the compiler is missing."""
    compiler = f"{cpu.toolchain}-gcc"
    if shutil.which(compiler) is None:
        return {}
    result = subprocess.run([compiler, "-E", "-dM", "-x", "c", "-"], input="#include <sys/syscall.h>\n",
                            capture_output=True, text=True)
    macros = dict(re.findall(r"^#define (__NR_\w+) (.+)$", result.stdout, re.M))

    def value(name, depth=0):
        expression = macros.get(name, "")
        expression = re.sub(r"__NR_\w+", lambda m: str(value(m.group(0), depth + 1)), expression)
        if depth > 5 or not re.fullmatch(r"[\d\s()+]+", expression):
            return None
        return eval(expression)  # digits, blanks, parentheses and + alone, as checked above

    names = {}
    for macro in macros:
        number = value(macro)
        if number is not None and not macro.startswith(("__NR_Linux", "__NR_SYSCALL_BASE")):
            names.setdefault(number, macro[len("__NR_"):])
    return names


def name_syscalls(text, names):
    """`text` with each "syscall=N" of an audit record followed by the call's name."""
    return re.sub(r"syscall=(\d+)", lambda m: f"syscall={m.group(1)}"
                  f"({names.get(int(m.group(1)), '?')})", text)


# ---------------------------------------------------------------- the machine

def boot(cpu_name, cpu, kernel, device_tree, initramfs, cache, limit):
    """Runs the guest and returns (results, summary, boot seconds, total seconds, whether it ran
    out of time, and the worker costs that its floods measured); the console
    goes to CACHE/console.log and, line by line, to standard output. The kernel skips the
    self-tests of its crypto algorithms, which nothing here uses: emulated, they take 2 s of the
    boot on the Pi's kernel and 5 s on the 686 one."""
    argv = [cpu.qemu, *cpu.machine, "-m", str(cpu.memory), "-smp", "1", "-nodefaults",
            "-no-reboot", "-display", "none", "-monitor", "none", "-serial", "stdio", "-nic", "none",
            "-kernel", kernel, *(("-dtb", device_tree) if device_tree else ()),
            "-initrd", initramfs,
            "-append", f"console={cpu.console} panic=-1 loglevel=4 cryptomgr.notests rdinit=/init "
            f"{cpu.kernel_options}".rstrip()]
    log(" ".join(shlex.quote(a) for a in argv))
    console_path = os.path.join(cache, "console.log")
    started = time.monotonic()
    deadline = started + limit
    results, summary, begun, costs = [], None, None, []
    buffer = b""
    with open(console_path, "wb") as console, subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT) as qemu:
        fd = qemu.stdout.fileno()
        os.set_blocking(fd, False)
        ended = False
        ending_at = None  # the summary or the kernel's last words came: a little more, then stop
        while not ended:
            now = time.monotonic()
            if now > deadline or (ending_at is not None and now > ending_at + 15):
                break
            readable, _, _ = select.select([fd], [], [], 1.0)
            if not readable:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                ended = True
                chunk = b"\n"
            console.write(chunk)
            buffer += chunk
            *lines, buffer = buffer.split(b"\n")
            for raw in lines:
                line = raw.decode(errors="replace").rstrip("\r")
                print(f"[{cpu_name}] {line}", flush=True)
                if begun is None and BEGIN.search(line):
                    begun = time.monotonic() - started
                match = RESULT.search(line)
                if match:
                    results.append((match.group(1), match.group(2)))
                match = WORKER_COST.search(line)
                if match:
                    costs.append((match.group(2), *(int(match.group(i)) for i in (3, 4, 5))))
                match = SUMMARY.search(line)
                if match:
                    summary = (int(match.group(2)), int(match.group(3)))
                    ending_at = time.monotonic()
                if DEAD.search(line):
                    results.append(("FAIL", f"the kernel: {line}"))
                    ending_at = ending_at or time.monotonic()
        total = time.monotonic() - started
        if qemu.poll() is None:
            qemu.kill()
        qemu.wait()
    timed_out = summary is None and total >= limit
    return results, summary, begun, total, timed_out, costs


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cpu", required=True, choices=sorted(CPUS))
    parser.add_argument("--binary", required=True, help="the target's quillgate")
    parser.add_argument("--unit-tests", required=True, help="the target's static unit_tests")
    parser.add_argument("--cache", required=True, help="where fetched and built things are kept")
    parser.add_argument("--busybox", help="a static BusyBox for the CPU, in place of Debian's "
                        "busybox-static: for a CPU that Debian has none for")
    parser.add_argument("--init-script", required=True,
                        help="the configured dist/quillgate.init that starts the service")
    parser.add_argument("--start-helper", required=True,
                        help="the target's start helper (run-unprivileged), which the init "
                        "script starts the daemon through")
    parser.add_argument("--hold-clients", required=True,
                        help="the target's static hold_clients, the flood's one client process")
    parser.add_argument("--memory", type=int, help="MiB of memory for the guest, in place of "
                        "the smallest machine's that it stands for")
    parser.add_argument("--tasks-max", type=int, help="flood at this cap, set as TASKS_MAX, in "
                        "place of the one worked out for the memory: to measure a worker's cost "
                        "with many workers (then the budget is not checked)")
    parser.add_argument("--kernel", help="boot this kernel image instead of Debian's or the one "
                        "built here")
    parser.add_argument("--limit", type=float, default=600, help="seconds the guest may run")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1,
                        help="make's jobs for a kernel built here")
    parser.add_argument("--required", action="store_true",
                        help="fail, not skip, when the guest cannot run here (no qemu-system, no "
                        "kernel, a missing package or tool): the build's test for a configured "
                        "CPU, which a skip must not pass")
    args = parser.parse_args(argv)
    cpu = CPUS[args.cpu]
    if args.memory:
        cpu = dataclasses.replace(cpu, memory=args.memory)
    for name in ("binary", "unit_tests", "busybox", "init_script", "start_helper",
                 "hold_clients", "kernel"):
        value = getattr(args, name)
        if value is not None:
            if not os.path.isfile(value):
                print(f"{value} does not exist", file=sys.stderr)
                return 2
            setattr(args, name, os.path.abspath(value))
    cache = os.path.abspath(args.cache)
    os.makedirs(cache, exist_ok=True)
    if not cpu.kernel_package and not args.busybox:
        print(f"{args.cpu} has no BusyBox in Debian: give --busybox", file=sys.stderr)
        return 2
    try:
        if shutil.which(cpu.qemu) is None:
            raise Skip(f"{cpu.qemu} is not installed")
        prepared = time.monotonic()
        debs = debian_packages(cpu, cache) if cpu.kernel_package else {}
        device_tree, options = None, set()
        if cpu.kernel_package:
            kernel, device_tree, kernel_name, options = debian_kernel(cpu, cache, debs["kernel"])
        if args.kernel:
            # Of another kernel's options nothing is known.
            kernel, kernel_name, options = args.kernel, args.kernel, set()
        elif not cpu.kernel_package:
            kernel, kernel_name, options = mips_kernel(cache, args.jobs)
        initramfs, size = build_initramfs(args.cpu, cpu, args, cache, debs,
                                          "AUDITSYSCALL" in options)
        log(f"kernel {kernel_name}; initramfs {size // 1024} KiB; "
            f"ready in {time.monotonic() - prepared:.1f} s")
        results, summary, begun, total, timed_out, costs = boot(
            args.cpu, cpu, kernel, device_tree, initramfs, cache, args.limit)
    except Skip as e:
        if args.required:
            print(f"FAIL guest {args.cpu}: cannot run here, and this CPU's guest is required: {e}")
            return 1
        print(f"SKIP guest {args.cpu}: {e}")
        return SKIPPED
    except Failure as e:
        print(f"FAIL guest {args.cpu}: {e}")
        return 1

    names = syscall_names(cpu)
    failures = [name_syscalls(detail, names) for verdict, detail in results if verdict == "FAIL"]
    passes = sum(1 for verdict, _ in results if verdict == "PASS")
    problems = [f"check failed: {detail}" for detail in failures]
    if timed_out:
        problems.append(f"no summary within {args.limit:.0f} s")
    elif summary is None:
        problems.append("the guest ended without its summary line")
    elif summary != (passes, len(failures)):
        problems.append(f"the summary says {summary[0]} passed, {summary[1]} failed; the "
                        f"console showed {passes} and {len(failures)}")
    if not results:
        problems.append("the guest reported no check")
    timing = f"booted in {begun:.1f} s, " if begun is not None else ""
    timing += f"{total:.1f} s in all"
    if problems:
        print(f"FAIL guest {args.cpu} ({timing}; console in {cache}/console.log):")
        for problem in problems:
            print(f"  {problem}")
        return 1
    print(f"PASS guest {args.cpu}: {passes} checks on {kernel_name} ({timing})")
    for kind, workers, charged, fall in costs:
        print(f"worker cost on {args.cpu} ({kernel_name}, {cpu.memory} MiB): {kind} clients, "
              f"{workers} workers, charged {charged} KiB, {charged // max(workers, 1)} KiB a "
              f"worker; free memory {fall} KiB less, {fall // max(workers, 1)} KiB a worker")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
