#!/usr/bin/env python3
"""dist/apk/make_apk.py, the packer of the Alpine packages, on a small tree of its own, each
package read back by tests/harness/apk.py as apk-tools' documentation defines the v2 format:
- a tree with folders, files of two modes, a symbolic link, an empty folder and names whose byte
  order differs from their order as paths ("bin-x" and "bin/"), with two install scripts: every
  rule of the format holds, the fields come out as given, with builddate, size, datahash and
  depend = /bin/sh added;
- the same tree elsewhere, with other file times, other owners and another order on disk, gives
  the same bytes;
- depend = /bin/sh is added for a #!/bin/sh script alone, and not when a depend names /bin/sh
  or busybox already;
- what the packer refuses, each with the reason: no SOURCE_DATE_EPOCH, a version without its
  -rN, a field it does not know or lacks, a script name apk does not run, a value on two lines,
  a FIFO in the tree;
- and the reader, which the release's packages are checked with, catches the faults that make
  apk refuse a package or install it wrongly: the control stream's end blocks left in, a file
  without its checksum or with another's, a datahash that is not the data stream's, a signature
  stream where none is expected."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

from harness import apk
from harness.checks import Failure, check, check_equal

PACKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dist", "apk",
                      "make_apk.py")
EPOCH = 1700000000
FIELDS = ["pkgname=demo", "pkgver=1.2.3-r4", "pkgdesc=a demo of the packer",
          "url=https://example.org/demo", "arch=riscv64", "license=ISC",
          "maintainer=someone <someone@example.org>", "depend=libdemo>=1.0"]


def make_tree(root, reverse=False):
    """The small tree; reverse makes its entries in the other order, so that the order on disk
    (which os.walk follows) differs."""
    entries = [("usr/bin/tool", b"\x7fELF a program\n", 0o755), ("usr/bin-x", b"x\n", 0o644),
               ("etc/conf.d/demo", b"SETTING=1\n", 0o644), ("var/lib/demo/", None, 0o755),
               ("usr/share/doc/demo/README", b"", 0o644)]
    for name, content, mode in reversed(entries) if reverse else entries:
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if content is not None:
            with open(path, "wb") as file:
                file.write(content)
            os.chmod(path, mode)
    os.symlink("tool", os.path.join(root, "usr/bin/link"))


def pack(tree, output, scripts=None, fields=None, epoch=EPOCH):
    """Runs the packer; its status and what it said."""
    arguments = []
    for name, path in (scripts or {}).items():
        arguments += ["--script", f"{name}={path}"]
    environment = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
    if epoch is not None:
        environment["SOURCE_DATE_EPOCH"] = str(epoch)
    result = subprocess.run([sys.executable, PACKER, *arguments, tree, output,
                             *(FIELDS if fields is None else fields)],
                            env=environment, capture_output=True, text=True)
    return result.returncode, result.stderr


def write(path, content):
    with open(path, "w") as file:
        file.write(content)
    return path


def packs(work, name, **options):
    output = os.path.join(work, name)
    status, said = pack(os.path.join(work, "tree"), output, **options)
    check(status == 0, f"the packer failed: {said}")
    return output


def test_format(work, scripts):
    path = packs(work, "demo.apk", scripts=scripts)
    package = apk.Package(path)
    apk.check_package(package, "riscv64", EPOCH)
    expected = [("pkgname", "demo"), ("pkgver", "1.2.3-r4"), ("pkgdesc", "a demo of the packer"),
                ("url", "https://example.org/demo"), ("builddate", str(EPOCH)),
                ("packager", "Unknown"), ("size", str(15 + 2 + 10)), ("arch", "riscv64"),
                ("origin", "demo"), ("maintainer", "someone <someone@example.org>"),
                ("license", "ISC"), ("depend", "libdemo>=1.0"), ("depend", "/bin/sh"),
                ("datahash", hashlib.sha256(package.data_stream).hexdigest())]
    check_equal(package.fields, expected, ".PKGINFO's fields, in abuild's order")
    check_equal([entry.name for entry in package.control],
                [".PKGINFO", ".post-upgrade", ".pre-install"], "the control stream's members")
    check_equal([(entry.name, entry.type, entry.mode) for entry in package.data],
                [("etc/", b"5", 0o755), ("etc/conf.d/", b"5", 0o755),
                 ("etc/conf.d/demo", b"0", 0o644), ("usr/", b"5", 0o755),
                 ("usr/bin/", b"5", 0o755), ("usr/bin-x", b"0", 0o644),
                 ("usr/bin/link", b"2", 0o777),
                 ("usr/bin/tool", b"0", 0o755), ("usr/share/", b"5", 0o755),
                 ("usr/share/doc/", b"5", 0o755), ("usr/share/doc/demo/", b"5", 0o755),
                 ("usr/share/doc/demo/README", b"0", 0o644), ("var/", b"5", 0o755),
                 ("var/lib/", b"5", 0o755), ("var/lib/demo/", b"5", 0o755)],
                "the data's members, in byte order of their names")
    print("ok: the format, the fields and the members")
    return path


def test_reproducible(work, scripts, first):
    other = os.path.join(work, "other")
    make_tree(other, reverse=True)
    for folder, folders, files in os.walk(other):
        for name in folders + files:
            path = os.path.join(folder, name)
            os.utime(path, (12345, 12345), follow_symlinks=False)
            if os.geteuid() == 0:
                os.lchown(path, 1234, 5678)
    second = os.path.join(work, "second.apk")
    status, said = pack(other, second, scripts=scripts)
    check(status == 0, f"the packer failed: {said}")
    with open(first, "rb") as a, open(second, "rb") as b:
        check(a.read() == b.read(), "the same tree elsewhere gives other bytes")
    print("ok: the same bytes from the tree elsewhere, with other times"
          f"{', owners' if os.geteuid() == 0 else ''} and order")


def test_shell_dependency(work):
    cases = [
        ("#!/bin/sh script", {".pre-install": "#!/bin/sh\nexit 0\n"}, [], ["/bin/sh"]),
        ("#! /bin/sh script", {".post-deinstall": "#! /bin/sh\nexit 0\n"}, [], ["/bin/sh"]),
        ("no script", {}, [], []),
        ("another interpreter", {".pre-install": "#!/usr/bin/lua\n"}, [], []),
        ("a depend on busybox already", {".pre-install": "#!/bin/sh\n"}, ["depend=busybox"],
         ["busybox"]),
        ("a depend on /bin/sh already", {".pre-install": "#!/bin/sh\n"}, ["depend=/bin/sh"],
         ["/bin/sh"]),
    ]
    base = [field for field in FIELDS if not field.startswith("depend=")]
    for number, (name, scripts, depends, expected) in enumerate(cases):
        paths = {script: write(os.path.join(work, f"script{number}{script}"), content)
                 for script, content in scripts.items()}
        path = packs(work, f"shell{number}.apk", scripts=paths, fields=base + depends)
        package = apk.Package(path)
        apk.check_package(package, "riscv64", EPOCH)
        check_equal(package.values("depend"), expected, f"{name}: the depends")
    print("ok: depend = /bin/sh for a #!/bin/sh script alone, once")


def test_refusals(work):
    fifo_tree = os.path.join(work, "fifo")
    os.makedirs(fifo_tree)
    os.mkfifo(os.path.join(fifo_tree, "pipe"))
    tree = os.path.join(work, "tree")
    base = [field for field in FIELDS if not field.startswith("pkgver=")]
    cases = [
        ("no SOURCE_DATE_EPOCH", tree, {}, FIELDS, None, "SOURCE_DATE_EPOCH"),
        ("a version without -rN", tree, {}, base + ["pkgver=1.2.3"], EPOCH, "-rN"),
        ("a field unknown", tree, {}, FIELDS + ["colour=blue"], EPOCH, "colour=blue"),
        ("no license", tree, {}, [f for f in FIELDS if not f.startswith("license=")], EPOCH,
         "license"),
        ("pkgname twice", tree, {}, FIELDS + ["pkgname=again"], EPOCH, "pkgname given twice"),
        ("a value on two lines", tree, {}, FIELDS + ["provides=a\nb"], EPOCH, "one line"),
        ("a script apk does not run", tree, {".install": write(os.path.join(work, "s"), "x")},
         FIELDS, EPOCH, ".install"),
        ("a FIFO in the tree", fifo_tree, {}, FIELDS, EPOCH, "neither a file"),
    ]
    for name, source, scripts, fields, epoch, reason in cases:
        output = os.path.join(work, "refused.apk")
        status, said = pack(source, output, scripts=scripts, fields=fields, epoch=epoch)
        check(status != 0 and reason in said, f"{name}: status {status}, said {said!r}")
        check(not os.path.exists(output), f"{name}: a package was written")
    print(f"ok: {len(cases)} refusals, each with its reason")


def gzip(data):
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    return compressor.compress(data) + compressor.flush()


def rebuilt(good, control=None, data=None, datahash=None, before=b""):
    """The package good with its control or data stream replaced (raw tar bytes), its datahash
    then set to what the new data stream hashes to (or to datahash)."""
    streams = apk.gzip_streams(good)
    control = streams[0][1] if control is None else control
    data_stream = streams[1][0] if data is None else gzip(data)
    hashed = datahash or hashlib.sha256(data_stream).hexdigest()
    current = hashlib.sha256(streams[1][0]).hexdigest().encode()
    control = control.replace(b"datahash = " + current, b"datahash = " + hashed.encode())
    return before + gzip(control) + data_stream


def test_reader_catches_faults(work, path):
    with open(path, "rb") as file:
        good = file.read()
    control, data = (stream[1] for stream in apk.gzip_streams(good))
    tool = hashlib.sha1(b"\x7fELF a program\n").hexdigest().encode()
    pax_start = data.index(b"APK-TOOLS.checksum.SHA1=" + tool) // 512 * 512 - 512
    cases = [
        ("the control's end blocks left in", rebuilt(good, control=control + b"\0" * 1024),
         "end-of-archive block"),
        ("a checksum of another file", rebuilt(good, data=data.replace(tool, b"0" * 40)),
         "APK-TOOLS.checksum.SHA1 of usr/bin/tool"),
        ("a file without its checksum",
         rebuilt(good, data=data[:pax_start] + data[pax_start + 1024:]),
         "APK-TOOLS.checksum.SHA1 of usr/bin/tool"),
        ("a datahash of other data", rebuilt(good, datahash="0" * 64), "datahash"),
        ("a signature stream", rebuilt(good, before=gzip(b"\0" * 1024)), "gzip streams"),
    ]
    apk.check_package(apk.Package(path), "riscv64", EPOCH)
    for name, package, reason in cases:
        faulty = os.path.join(work, "faulty.apk")
        with open(faulty, "wb") as file:
            file.write(package)
        try:
            apk.check_package(apk.Package(faulty), "riscv64", EPOCH)
        except Failure as failure:
            check(reason in str(failure), f"{name}: caught, but as {failure}")
            continue
        raise Failure(f"{name}: not caught")
    print(f"ok: the reader catches {len(cases)} faults")


def main():
    work = tempfile.mkdtemp()
    try:
        make_tree(os.path.join(work, "tree"))
        scripts = {".pre-install": write(os.path.join(work, "pre"), "#!/bin/sh\nexit 0\n"),
                   ".post-upgrade": write(os.path.join(work, "post"), "#!/bin/sh\n:\n")}
        first = test_format(work, scripts)
        test_reproducible(work, scripts, first)
        test_shell_dependency(work)
        test_refusals(work)
        test_reader_catches_faults(work, first)
    except Failure as failure:
        sys.exit(f"FAIL: {failure}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
