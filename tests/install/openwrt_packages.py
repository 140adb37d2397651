#!/usr/bin/env python3
"""OpenWrt's packages of the release, as scripts/release wrote them into the build folder
(install.release's release-files), read as opkg and apk read them, with readers of the tests' own
(tests/harness/apk.py's of gzip, tar and apk's v2 format; this file's of ELF), not the packers':

- dist/openwrt/architectures names every OpenWrt architecture that the packages are made for
  (REQUIRED below), each once; the release holds an .ipk for each name of 24.10 and an .apk for each of
  25.12, and no other, each in SHA256SUMS with its checksum;
- an .ipk is what opkg-lede reads (libbb/unarchive.c, as OpenWrt's ipkg-build writes it): a
  gzip-compressed tar of ./debian-binary ("2.0"), ./data.tar.gz and ./control.tar.gz in that
  order, every header of the three archives a tar header with the "ustar" magic, a right
  checksum, a name of less than 100 bytes and no extension (GNU long name, pax), which opkg-lede
  stops at; the control file's fields (Package, Version, Architecture of the file's name,
  Installed-Size the bytes installed, Require-User of the user quillgate, a Description), the
  conffiles (/etc/config/quillgate, a file of the package) and the maintainer scripts, whose
  commands are OpenWrt's own (default_postinst, default_prerm);
- an .apk is apk's v2 format (apk-v2(5), apk-package(5), every rule of harness.apk's check):
  two gzip streams (no signature), the control section's .PKGINFO first, its datahash the
  SHA-256 of the data stream as compressed, its size the bytes installed, its name, version and
  architecture valid and the file's, a depend on OpenWrt's busybox for /bin/sh, the install
  scripts OpenWrt's own (add_group_and_user, default_postinst; post-upgrade the same
  after PKG_UPGRADE=1; default_prerm); in the data section every file preceded by a pax header
  with its SHA-1, and OpenWrt's lists of /lib/apk/packages: the package's files, the user to
  make, the conffiles and their SHA-256;
- both hold the daemon, its start helper, the procd service script configured with the cost of a
  worker on the package's CPU (its toolchain file's figure), and /etc/config/quillgate, at their
  modes, owned by root; the programs are static ELF files of the package's CPU family (class,
  byte order, machine, and for MIPS release 1 code for a fixed address, for ARM the soft-float
  ABI, for RISC-V the double-float ABI with compressed instructions), the same bytes as the
  router tarball's of that build, and on MIPS hold no floating-point or release 2 instruction
  (tests/runtime/check_instructions.sh);
- docs/install.md names only OpenWrt files that the release holds.
Usage: openwrt_packages.py BUILD_DIR SOURCE_DIR"""

import hashlib
import os
import re
import struct
import subprocess
import sys

from harness import apk
from harness.checks import Failure

build_dir, source_dir = sys.argv[1:3]
release = os.path.join(build_dir, "tests", "install", "release-files")
failures = []

# The OpenWrt architectures that the packages are made for: the table must name each.
REQUIRED = """mips_24kc mips_4kec mips_mips32 mipsel_24kc mipsel_24kc_24kf mipsel_74kc mipsel_mips32
arm_arm926ej-s arm_xscale arm_arm1176jzf-s_vfp arm_cortex-a5_vfpv4 arm_cortex-a7
arm_cortex-a7_neon-vfpv4 arm_cortex-a7_vfpv4 arm_cortex-a8_vfpv3 arm_cortex-a9 arm_cortex-a9_neon
arm_cortex-a9_vfpv3-d16 arm_cortex-a15_neon-vfpv4 aarch64_cortex-a53 aarch64_cortex-a72
aarch64_cortex-a76 aarch64_generic i386_pentium-mmx i386_pentium4 x86_64 riscv64_riscv64
riscv64_generic""".split()

# What an OpenWrt architecture's family takes: the release's target (Debian's name), and what the
# ELF header of a program for it says: class (1: 32-bit, 2: 64-bit), byte order (1: little, 2:
# big), machine, and the flags that must be set and those that must not.
EM_386, EM_MIPS, EM_ARM, EM_X86_64, EM_AARCH64, EM_RISCV = 3, 8, 40, 62, 183, 243
EF_MIPS_PIC, EF_MIPS_CPIC, EF_MIPS_ABI_O32, EF_MIPS_ARCH = 0x2, 0x4, 0x1000, 0xF0000000
EF_MIPS_ARCH_32 = 0x50000000
EF_ARM_EABI_5, EF_ARM_ABI_FLOAT_SOFT = 0x05000000, 0x200
EF_RISCV_RVC, EF_RISCV_FLOAT_ABI_DOUBLE = 0x1, 0x4
FAMILIES = {  # prefix: (target, class, byte order, machine, flags set, flags clear)
    "mips_": ("mips", 1, 2, EM_MIPS, EF_MIPS_ABI_O32 | EF_MIPS_ARCH_32,
              EF_MIPS_PIC | EF_MIPS_CPIC | (EF_MIPS_ARCH & ~EF_MIPS_ARCH_32)),
    "mipsel_": ("mipsel", 1, 1, EM_MIPS, EF_MIPS_ABI_O32 | EF_MIPS_ARCH_32,
                EF_MIPS_PIC | EF_MIPS_CPIC | (EF_MIPS_ARCH & ~EF_MIPS_ARCH_32)),
    "arm_": ("armel", 1, 1, EM_ARM, EF_ARM_EABI_5 | EF_ARM_ABI_FLOAT_SOFT, 0),
    "aarch64_": ("arm64", 2, 1, EM_AARCH64, 0, 0),
    "i386_": ("i386", 1, 1, EM_386, 0, 0),
    "x86_64": ("amd64", 2, 1, EM_X86_64, 0, 0),
    "riscv64_": ("riscv64", 2, 1, EM_RISCV, EF_RISCV_RVC | EF_RISCV_FLOAT_ABI_DOUBLE, 0),
}
PROGRAMS = ("usr/sbin/quillgate", "usr/libexec/quillgate/run-unprivileged")
# The files of both packages, at their modes.
FILES = {"usr/sbin/quillgate": 0o755, "usr/libexec/quillgate/run-unprivileged": 0o755,
         "etc/init.d/quillgate": 0o755, "etc/config/quillgate": 0o644}
LISTS = "lib/apk/packages/quillgate."
# OpenWrt's own commands of the maintainer scripts (include/package-pack.mk).
SOURCE = ["[ -s ${IPKG_INSTROOT}/lib/functions.sh ] || exit 0",
          ". ${IPKG_INSTROOT}/lib/functions.sh"]
NO_SCRIPT = ['[ "${IPKG_NO_SCRIPT}" = "1" ] && exit 0']
APK_NAMES = ['export root="${IPKG_INSTROOT}"', 'export pkgname="quillgate"']
SCRIPTS = {
    "postinst": NO_SCRIPT + SOURCE + ["default_postinst $0 $@"],
    "prerm": SOURCE + ["default_prerm $0 $@"],
    ".post-install": NO_SCRIPT + SOURCE + APK_NAMES + ["add_group_and_user", "default_postinst"],
    ".post-upgrade": ["export PKG_UPGRADE=1"] + NO_SCRIPT + SOURCE + APK_NAMES +
                     ["add_group_and_user", "default_postinst"],
    ".pre-deinstall": SOURCE + APK_NAMES + ["default_prerm"],
}


def fail(where, message):
    failures.append(f"{where}: {message}")
    print(f"FAIL: {where}: {message}", file=sys.stderr)


def commands(script):
    """The lines of a shell script that are neither comments nor empty."""
    return [line for line in script.decode().split("\n") if line and not line.startswith("#")]


def check_script(where, name, mode, script):
    """A maintainer script is executable, run by /bin/sh, and makes OpenWrt's own commands."""
    if mode != 0o755 or not script.startswith(b"#!/bin/sh\n") or commands(script) != SCRIPTS[name]:
        fail(where, f"{name} ({mode:o}) is not OpenWrt's: {commands(script)}")


def tar_members(data, where, compressed=True):
    """The members of the gzip-compressed tar archive data, as opkg-lede reads one: each a
    header with the "ustar" magic and a right checksum (harness.apk's reader checks them), a
    regular file or a folder, with no pax header (opkg-lede stops at one, and at a GNU long name)
    and a name of less than 100 bytes, which needs neither."""
    try:
        entries = apk.tar_entries(apk.gzip_streams(data)[0][1] if compressed else data, where,
                                  ends=True)
    except Failure as failure:
        fail(where, str(failure))
        return []
    for entry in entries:
        if entry.type not in (b"0", b"5") or entry.pax or len(entry.name.encode()) >= 100:
            fail(where, f"{entry.name}: type {entry.type!r}, pax {entry.pax}: opkg-lede would "
                 "not read it")
    return entries


def check_tree(where, members, strip):
    """The files of a package (members, names less the prefix strip), their modes and owners;
    returns the regular files' contents by name."""
    files = {}
    for entry in members:
        if entry.uid or entry.gid:
            fail(where, f"{entry.name} is owned by {entry.uid}:{entry.gid}, not root")
        if entry.type == b"0":
            files[entry.name[len(strip):]] = (entry.mode, entry.content)
    for path, mode in FILES.items():
        if path not in files:
            fail(where, f"no {path}")
        elif files[path][0] != mode:
            fail(where, f"{path} has mode {files[path][0]:o}, not {mode:o}")
    return {path: content for path, (mode, content) in files.items()}


def check_programs(where, arch, files):
    """The programs are static ELF files of the family of arch, as the router tarball of its
    build holds them, and so is the worker's cost in the service script."""
    prefix = next((p for p in FAMILIES if arch.startswith(p)), None)
    if prefix is None:
        fail(where, f"no family known for {arch}")
        return
    target, elf_class, order, machine, flags_set, flags_clear = FAMILIES[prefix]
    router = os.path.join(release, f"quillgate-{version}-{target}-router.tar.gz")
    shipped = {entry.name[2:]: entry.content
               for entry in tar_members(open(router, "rb").read(), router)}
    for path in PROGRAMS:
        elf = files.get(path, b"")
        if elf[:4] != b"\x7fELF" or elf[4] != elf_class or elf[5] != order:
            fail(where, f"{path} is not an ELF file of class {elf_class}, byte order {order}")
            continue
        endian = "<" if order == 1 else ">"
        if elf_class == 1:
            e_machine, = struct.unpack_from(endian + "H", elf, 18)
            e_phoff, = struct.unpack_from(endian + "I", elf, 28)
            e_flags, e_phentsize, e_phnum = struct.unpack_from(endian + "I2xHH", elf, 36)
        else:
            e_machine, = struct.unpack_from(endian + "H", elf, 18)
            e_phoff, = struct.unpack_from(endian + "Q", elf, 32)
            e_flags, e_phentsize, e_phnum = struct.unpack_from(endian + "I2xHH", elf, 48)
        if e_machine != machine:
            fail(where, f"{path} is for machine {e_machine}, not {machine}")
        if e_flags & flags_set != flags_set or e_flags & flags_clear:
            fail(where, f"{path} has the flags {e_flags:#x}")
        types = [struct.unpack_from(endian + "I", elf, e_phoff + i * e_phentsize)[0]
                 for i in range(e_phnum)]
        if 3 in types:  # PT_INTERP
            fail(where, f"{path} is linked dynamically")
        if shipped.get(path) != elf:
            fail(where, f"{path} is not the program of the {target} release")
    toolchain = open(os.path.join(source_dir, "cmake", "toolchains",
                                  f"target-{target}.cmake")).read()
    cost = re.search(r"set\(quillgate_worker_kib (\d+)\)", toolchain)
    if cost is None:
        cost = re.search(r"\nworker_kib=(\d+)\n",
                         open(os.path.join(source_dir, "dist", "daemon_processes.sh")).read())
    script = files.get("etc/init.d/quillgate", b"").decode()
    if not script.startswith("#!/bin/sh /etc/rc.common\n") or "\nUSE_PROCD=1\n" not in script:
        fail(where, "/etc/init.d/quillgate is no procd service script")
    if f"\nworker_kib={cost.group(1)}\n" not in script:
        fail(where, f"the service script does not count {cost.group(1)} KiB a worker")


def fields_of(control):
    """A control file's fields, continuation lines joined to their field's."""
    fields = {}
    key = None
    for line in control.decode().split("\n"):
        if line.startswith(" ") and key:
            fields[key] += "\n" + line[1:]
        elif line:
            key, _, value = line.partition(": ")
            if key in fields:
                fail("control", f"{key} twice")
            fields[key] = value
    return fields


def check_ipk(path, arch):
    where = os.path.basename(path)
    outer = tar_members(open(path, "rb").read(), where)
    names = [entry.name for entry in outer]
    if names != ["./debian-binary", "./data.tar.gz", "./control.tar.gz"]:
        fail(where, f"holds {names}, not debian-binary, data.tar.gz and control.tar.gz in turn")
        return
    if outer[0].content != b"2.0\n":
        fail(where, f"debian-binary says {outer[0].content!r}")
    data = tar_members(outer[1].content, where + " data.tar.gz")
    control = {entry.name[2:]: (entry.mode, entry.content)
               for entry in tar_members(outer[2].content, where + " control.tar.gz")
               if entry.name != "./"}
    if any(not entry.name.startswith("./") for entry in data):
        fail(where, "data.tar.gz has names that do not begin with ./")
    files = check_tree(where, data, "./")
    fields = fields_of(control.get("control", (0, b""))[1])
    want = {"Package": "quillgate", "Version": f"{version}-r1", "Architecture": arch,
            "Installed-Size": str(sum(len(content) for content in files.values())),
            "Require-User": "quillgate:quillgate", "Section": "net", "License": "ISC"}
    for key, value in want.items():
        if fields.get(key) != value:
            fail(where, f"{key}: {fields.get(key)!r}, not {value!r}")
    if not fields.get("Description") or not fields.get("Maintainer"):
        fail(where, "no Description or no Maintainer")
    conffiles = control.get("conffiles", (0, b""))[1].decode().split()
    if conffiles != ["/etc/config/quillgate"] or conffiles[0][1:] not in files:
        fail(where, f"conffiles: {conffiles}")
    for name in ("postinst", "prerm"):
        check_script(where, name, *control.get(name, (0, b"")))
    if control.get("postrm", (0, b""))[0] != 0o755:
        fail(where, "no postrm to take the helper's folder")
    check_programs(where, arch, files)
    return files


def check_apk(path, arch):
    """apk's v2 format as harness.apk reads it (apk-v2(5), apk-package(5)), and what OpenWrt's
    packages add to it."""
    where = os.path.basename(path)
    try:
        package = apk.Package(path)
        apk.check_package(package, arch, epoch)
    except Failure as failure:
        fail(where, str(failure))
        return {}
    files = check_tree(where, package.data, "")
    for key, value in (("pkgname", "quillgate"), ("pkgver", f"{version}-r1"), ("license", "ISC")):
        if package.field(key) != value:
            fail(where, f"{key} = {package.field(key)}, not {value}")
    if "busybox" not in package.values("depend"):
        fail(where, f"depends on {package.values('depend')}, not on OpenWrt's busybox")
    for name in (".post-install", ".post-upgrade", ".pre-deinstall"):
        mode = next((entry.mode for entry in package.control if entry.name == name), 0)
        check_script(where, name, mode, package.scripts.get(name, b""))
    listed = sorted("/" + entry.name for entry in package.data if entry.type in (b"0", b"2") and
                    entry.name not in (LISTS + "list", LISTS + "conffiles",
                                       LISTS + "conffiles_static"))
    config = files.get("etc/config/quillgate", b"")
    lists = {"list": "".join(f"{name}\n" for name in listed), "rusers": "quillgate:quillgate\n",
             "conffiles": "/etc/config/quillgate\n",
             "conffiles_static": f"/etc/config/quillgate {hashlib.sha256(config).hexdigest()}\n"}
    for suffix, text in lists.items():
        if files.get(LISTS + suffix, b"").decode() != text:
            fail(where, f"/{LISTS}{suffix} holds {files.get(LISTS + suffix)!r}, not {text!r}")
    check_programs(where, arch, files)
    return files


version = re.search(r"project\(quillgate VERSION ([0-9.]+)",
                    open(os.path.join(source_dir, "CMakeLists.txt")).read()).group(1)
epoch = int(subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"],
                           capture_output=True, text=True, check=True).stdout)
table = []
for line in open(os.path.join(source_dir, "dist", "openwrt", "architectures")):
    if line.strip() and not line.startswith("#"):
        arch, in_24_10, in_25_12 = line.split()[:3]
        table.append((arch, in_24_10 == "yes", in_25_12 == "yes"))
names = [arch for arch, _, _ in table]
for arch in REQUIRED:
    if arch not in names:
        fail("dist/openwrt/architectures", f"no {arch}")
if len(set(names)) != len(names):
    fail("dist/openwrt/architectures", "a name twice")
expected = set()
for arch, in_24_10, in_25_12 in table:
    if in_24_10:
        expected.add(f"quillgate_{version}-r1_{arch}.ipk")
    if in_25_12:
        expected.add(f"quillgate-{version}-r1-openwrt-{arch}.apk")
held = {name for name in os.listdir(release) if name.endswith(".ipk") or "-openwrt-" in name}
if held != expected:
    fail(release, f"holds {sorted(held - expected)} more and {sorted(expected - held)} fewer")
sums = {}
for line in open(os.path.join(release, "SHA256SUMS")):
    checksum, name = line.split()
    sums[name] = checksum
for name in sorted(held & expected):
    path = os.path.join(release, name)
    if sums.get(name) != hashlib.sha256(open(path, "rb").read()).hexdigest():
        fail(name, "not in SHA256SUMS with its checksum")
    if name.endswith(".ipk"):
        arch = name[len(f"quillgate_{version}-r1_"):-len(".ipk")]
        files = check_ipk(path, arch)
    else:
        arch = name[len(f"quillgate-{version}-r1-openwrt-"):-len(".apk")]
        files = check_apk(path, arch)
    print(f"read {name}: {len(files or {})} files")

# The guide names only OpenWrt files that the release holds, DISTRIB_ARCH standing for each name
# of the table that has such a file.
guide = open(os.path.join(source_dir, "docs", "install.md")).read()
openwrt_name = (r"quillgate(_[0-9][0-9.]*-r[0-9]+_[A-Za-z0-9_-]+\.ipk"
                r"|-[0-9][0-9.]*-r[0-9]+-openwrt-[A-Za-z0-9_-]+\.apk)")
for name in sorted({match.group(0) for match in re.finditer(openwrt_name, guide)}):
    meant = {name.replace("DISTRIB_ARCH", arch) for arch in names}
    if not meant & held:
        fail("docs/install.md", f"names {name}, which the release does not hold")

# The MIPS programs hold no instruction that the routers' cores lack (no unit, no release 2).
for target, arch in (("mips", "mips_24kc"), ("mipsel", "mipsel_24kc")):
    name = f"quillgate_{version}-r1_{arch}.ipk"
    outer = tar_members(open(os.path.join(release, name), "rb").read(), name)
    data = tar_members(outer[1].content, name)
    for member in data:
        if member.name[2:] in PROGRAMS:
            program = os.path.join(build_dir, "tests", "install",
                                   f"{arch}-{os.path.basename(member.name)}")
            with open(program, "wb") as out:
                out.write(member.content)
            tools = [f"{target}-linux-gnu-objdump", f"{target}-linux-gnu-readelf"]
            check = subprocess.run([os.path.join(source_dir, "tests", "runtime",
                                                 "check_instructions.sh"), program, *tools,
                                    "float", "mips32r2"], capture_output=True, text=True)
            os.remove(program)
            print(check.stdout.strip())
            if check.returncode != 0:
                fail(name, f"{member.name}: {check.stdout}{check.stderr}")

if failures:
    sys.exit(f"{len(failures)} failures")
print(f"ok: {len(held)} OpenWrt packages of {len(table)} architectures")
