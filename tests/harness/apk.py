"""Alpine packages read as apk-tools' documentation defines them (apk-v2(5), apk-package(5)),
with a tar reader of its own and not Python's tarfile, which the packer writes with: a v2 .apk is
gzip streams one after the other (a signature's, then the control's, then the data's), which
together are one tar archive. The control stream holds .PKGINFO, "key = value" lines, then the
install scripts, and ends without the tar's end-of-archive blocks, or apk would stop there; the
data stream holds the files, each regular file and symbolic link after a pax extended header with
APK-TOOLS.checksum.SHA1 (the SHA-1 of its bytes or of the link's target), and .PKGINFO's datahash
is the SHA-256 of the data stream as compressed. apk skips data entries whose names begin with a
dot, so the names are relative, without "./".

    python3 -m harness.apk check APK --arch ARCH --epoch SECONDS [--like TARBALL --less PATH...]
        every rule above and those of a reproducible package (every time SECONDS, owners root,
        names in byte order, gzip streams without a name or a time); with --like, the data's
        files are exactly the tarball's, less the PATHs, byte for byte. Prints the programs
        found (regular files that begin with an ELF header), one a line.
    python3 -m harness.apk extract APK ROOT SCRIPTS
        the data's files into ROOT, as apk would lay them out, and the scripts into SCRIPTS."""

import argparse
import hashlib
import os
import re
import struct
import sys
import tarfile
import zlib

from harness.checks import Failure, check, check_equal

BLOCK = 512
SCRIPTS = (".pre-install", ".post-install", ".pre-upgrade", ".post-upgrade", ".pre-deinstall",
           ".post-deinstall")
# .PKGINFO's keys that abuild writes once; depend, provides, replaces and the like may repeat.
SINGLE = ("pkgname", "pkgver", "pkgdesc", "url", "builddate", "packager", "size", "arch",
          "origin", "commit", "maintainer", "license", "datahash", "provider_priority",
          "replaces_priority", "install_if")
REQUIRED = ("pkgname", "pkgver", "pkgdesc", "url", "builddate", "packager", "size", "arch",
            "origin", "license", "datahash")
VERSION = re.compile(r"[0-9]+(\.[0-9]+)*[a-z]?(_(alpha|beta|pre|rc|cvs|svn|git|hg|p)[0-9]*)*"
                     r"(~[0-9a-f]+)?-r[0-9]+")


def gzip_streams(data):
    """The gzip streams of data, each as (compressed bytes, decompressed bytes)."""
    streams = []
    while data:
        check(data[:3] == b"\x1f\x8b\x08", f"a gzip stream does not begin at byte "
              f"{sum(len(s[0]) for s in streams)}: {data[:3]!r}")
        flags, mtime = data[3], struct.unpack("<I", data[4:8])[0]
        check(flags == 0, f"gzip stream {len(streams) + 1} holds a name or other fields "
              f"(flags {flags:#x})")
        check(mtime == 0, f"gzip stream {len(streams) + 1} holds the time {mtime}")
        decompressor = zlib.decompressobj(31)
        content = decompressor.decompress(data) + decompressor.flush()
        check(decompressor.eof, f"gzip stream {len(streams) + 1} is cut short")
        length = len(data) - len(decompressor.unused_data)
        streams.append((data[:length], content))
        data = decompressor.unused_data
    return streams


def octal(field, what):
    text = field.rstrip(b"\0 ")
    check(re.fullmatch(rb"[0-7]*", text) is not None, f"{what}: not an octal number: {field!r}")
    return int(text or b"0", 8)


def text(field):
    return field.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")


def pax_records(content, where):
    """The records of a pax extended header, "LENGTH KEY=VALUE\\n" each, as a dict."""
    records = {}
    while content:
        length, _, rest = content.partition(b" ")
        check(length.isdigit() and int(length) <= len(content), f"{where}: a bad pax record")
        record, content = content[:int(length)], content[int(length):]
        check(record.endswith(b"\n") and b"=" in record, f"{where}: a bad pax record {record!r}")
        key, _, value = record[len(length) + 1:-1].partition(b"=")
        records[key.decode()] = value.decode("utf-8", "surrogateescape")
    return records


class Entry:
    """One member of a tar archive, with the pax records that came before it."""

    def __init__(self, header, content, pax):
        self.name = pax.get("path", text(header[345:500]) + "/" * bool(header[345])
                            + text(header[0:100]))
        self.mode = octal(header[100:108], self.name)
        self.uid = octal(header[108:116], self.name)
        self.gid = octal(header[116:124], self.name)
        self.mtime = octal(header[136:148], self.name)
        self.type = header[156:157]
        self.linkname = pax.get("linkpath", text(header[157:257]))
        self.uname = text(header[265:297])
        self.gname = text(header[297:329])
        self.content = content
        self.pax = pax


def tar_entries(data, where, ends):
    """The members of the tar archive data. ends: whether it must end with the two empty blocks
    of an archive's end (otherwise it must end right after its last member)."""
    entries = []
    pax = {}
    offset = 0
    while offset < len(data):
        header = data[offset:offset + BLOCK]
        check(len(header) == BLOCK, f"{where}: a header cut short at byte {offset}")
        if header == b"\0" * BLOCK:
            check(ends, f"{where}: an end-of-archive block at byte {offset}, which apk would "
                  "take for the end of the package")
            check(data[offset:] == b"\0" * len(data[offset:]) and len(data) - offset >= 2 * BLOCK,
                  f"{where}: no two empty blocks at its end")
            check(not pax, f"{where}: a pax header before the end")
            return entries
        check(header[257:262] == b"ustar", f"{where}: no ustar magic at byte {offset}")
        stored = octal(header[148:156], f"{where}: the checksum at byte {offset}")
        check(sum(header[:148]) + 8 * 32 + sum(header[156:]) == stored,
              f"{where}: the header at byte {offset} fails its checksum")
        size = octal(header[124:136], f"{where}: the size at byte {offset}")
        content = data[offset + BLOCK:offset + BLOCK + size]
        check(len(content) == size, f"{where}: a member cut short at byte {offset}")
        offset += BLOCK + (size + BLOCK - 1) // BLOCK * BLOCK
        if header[156:157] == b"x":
            check(not pax, f"{where}: two pax headers in a row at byte {offset}")
            pax = pax_records(content, where)
            continue
        check(header[156:157] != b"g", f"{where}: a global pax header, which apk ignores")
        entries.append(Entry(header, content, pax))
        pax = {}
    check(not ends, f"{where}: no end-of-archive blocks")
    check(not pax, f"{where}: a pax header with no member after it")
    return entries


def pkginfo_fields(content):
    """The "key = value" lines of .PKGINFO, in their order; comments begin with #."""
    fields = []
    for line in content.decode().split("\n")[:-1]:
        if line.startswith("#"):
            continue
        key, equals, value = line.partition(" = ")
        check(equals and re.fullmatch(r"[a-z_]+", key) and value,
              f".PKGINFO: not a line 'key = value': {line!r}")
        fields.append((key, value))
    check(content.endswith(b"\n"), ".PKGINFO does not end its last line")
    return fields


class Package:
    """The streams, control and data of an unsigned v2 .apk, and its fields."""

    def __init__(self, path):
        with open(path, "rb") as file:
            streams = gzip_streams(file.read())
        check_equal(len(streams), 2, f"{path}: gzip streams (unsigned: control, data)")
        self.control = tar_entries(streams[0][1], "the control stream", ends=False)
        self.data_stream = streams[1][0]
        self.data = tar_entries(streams[1][1], "the data stream", ends=True)
        check(self.control and self.control[0].name == ".PKGINFO",
              "the control stream does not begin with .PKGINFO")
        self.fields = pkginfo_fields(self.control[0].content)
        self.scripts = {entry.name: entry.content for entry in self.control[1:]}

    def field(self, key):
        values = [value for name, value in self.fields if name == key]
        return values[0] if values else None

    def values(self, key):
        return [value for name, value in self.fields if name == key]


def check_package(package, arch, epoch):
    """Every rule of the module's docstring; raises Failure at the first that fails."""
    for entry in package.control[1:]:
        check(entry.name in SCRIPTS, f"the control stream holds {entry.name}, no install script")
        check_equal(entry.mode, 0o755, f"the mode of {entry.name}")
        check(entry.type == b"0", f"{entry.name} is not a regular file")
    check_equal(len(package.scripts), len(package.control) - 1, "scripts named once each")
    check_equal(package.control[0].mode, 0o644, "the mode of .PKGINFO")

    keys = [key for key, _ in package.fields]
    for key in REQUIRED:
        check(key in keys, f".PKGINFO has no {key}")
    for key in SINGLE:
        check(keys.count(key) <= 1, f".PKGINFO has {key} {keys.count(key)} times")
    check(re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._+-]*", package.field("pkgname")) is not None,
          f"pkgname {package.field('pkgname')}")
    check(VERSION.fullmatch(package.field("pkgver")) is not None,
          f"pkgver {package.field('pkgver')} is no apk version with its -rN")
    check_equal(package.field("arch"), arch, "arch")
    check_equal(package.field("builddate"), str(epoch), "builddate")
    check_equal(package.field("datahash"), hashlib.sha256(package.data_stream).hexdigest(),
                "datahash, the SHA-256 of the compressed data stream")
    shell = {re.split(r"[<>=~]", depend)[0] for depend in package.values("depend")}
    for name, script in package.scripts.items():
        check(not re.match(rb"#!\s*/bin/sh", script) or shell & {"/bin/sh", "busybox"},
              f"{name} runs with /bin/sh, which no depend names")

    names = [entry.name.rstrip("/") for entry in package.data]
    check_equal(names, sorted(names, key=os.fsencode), "the data's names, in byte order")
    folders = set()
    size = 0
    for entry in package.control + package.data:
        check_equal(entry.mtime, epoch, f"the time of {entry.name}")
        check((entry.uid, entry.gid, entry.uname, entry.gname) == (0, 0, "root", "root"),
              f"{entry.name} is owned by {entry.uid}:{entry.gid} "
              f"({entry.uname}:{entry.gname}), not root")
    for entry in package.data:
        name = entry.name.rstrip("/")
        check(name and not name.startswith((".", "/")) and "/./" not in name and
              "/../" not in f"/{name}/", f"the data holds {entry.name!r}, which apk skips or "
              "which is not relative")
        parent = os.path.dirname(name)
        check(not parent or parent in folders, f"{name} comes before its folder {parent}")
        checksum = entry.pax.get("APK-TOOLS.checksum.SHA1")
        if entry.type == b"5":
            folders.add(name)
            check(checksum is None, f"the folder {name} has a checksum")
        elif entry.type in (b"0", b"2"):
            hashed = entry.content if entry.type == b"0" else os.fsencode(entry.linkname)
            check_equal(checksum, hashlib.sha1(hashed).hexdigest(),
                        f"APK-TOOLS.checksum.SHA1 of {name}")
            if entry.type == b"0":
                size += len(entry.content)
        else:
            raise Failure(f"{name} is of tar type {entry.type!r}: no file, link or folder")
    check_equal(package.field("size"), str(size or int(bool(package.data))),
                "size, the installed bytes of the regular files")


def check_like(package, tarball, less):
    """The data's regular files and links are exactly those of the tarball but less."""
    held = {}
    with tarfile.open(tarball) as archive:
        for member in archive.getmembers():
            name = os.path.normpath(member.name)
            if member.isfile() and name not in less:
                held[name] = archive.extractfile(member).read()
            elif member.issym() and name not in less:
                held[name] = member.linkname
    got = {}
    for entry in package.data:
        if entry.type == b"0":
            got[entry.name] = entry.content
        elif entry.type == b"2":
            got[entry.name] = entry.linkname
    check_equal(sorted(got), sorted(held), f"the files, against {os.path.basename(tarball)}")
    for name in got:
        check(got[name] == held[name], f"{name} differs from {os.path.basename(tarball)}'s")


def extract(package, root, scripts):
    """The data into root, folders, files and links with their modes; the scripts into scripts."""
    for entry in package.data:
        path = os.path.join(root, entry.name)
        if entry.type == b"5":
            os.makedirs(path, exist_ok=True)
            os.chmod(path, entry.mode)
        elif entry.type == b"2":
            if os.path.lexists(path):
                os.unlink(path)
            os.symlink(entry.linkname, path)
        else:
            if os.path.lexists(path):
                os.unlink(path)
            with open(path, "wb") as file:
                file.write(entry.content)
            os.chmod(path, entry.mode)
    os.makedirs(scripts, exist_ok=True)
    for name, content in package.scripts.items():
        with open(os.path.join(scripts, name), "wb") as file:
            file.write(content)
        os.chmod(os.path.join(scripts, name), 0o755)


def main(arguments):
    parser = argparse.ArgumentParser(prog="python3 -m harness.apk", usage=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)
    checking = commands.add_parser("check")
    checking.add_argument("apk")
    checking.add_argument("--arch", required=True)
    checking.add_argument("--epoch", type=int, required=True)
    checking.add_argument("--like")
    checking.add_argument("--less", nargs="*", default=[])
    extracting = commands.add_parser("extract")
    extracting.add_argument("apk")
    extracting.add_argument("root")
    extracting.add_argument("scripts")
    options = parser.parse_args(arguments)
    try:
        package = Package(options.apk)
        if options.command == "extract":
            extract(package, options.root, options.scripts)
            return
        check_package(package, options.arch, options.epoch)
        if options.like:
            check_like(package, options.like, {os.path.normpath(p) for p in options.less})
        for entry in package.data:
            if entry.type == b"0" and entry.content[:4] == b"\x7fELF":
                print(entry.name)
    except Failure as failure:
        sys.exit(f"{options.apk}: {failure}")


if __name__ == "__main__":
    main(sys.argv[1:])
