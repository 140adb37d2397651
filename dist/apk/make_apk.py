#!/usr/bin/env python3
# Usage: make_apk.py [--script NAME=FILE]... TREE OUTPUT FIELD=VALUE...
#
# Writes OUTPUT, an unsigned package in apk's v2 format (what Alpine's abuild writes, and what
# apk-tools 2.14 and 3.0 install with --allow-untrusted), holding the staged file tree TREE, the
# control fields FIELD=VALUE and the install scripts:
#
#   --script NAME=FILE   FILE as the script NAME, one of .pre-install, .post-install,
#                        .pre-upgrade, .post-upgrade, .pre-deinstall and .post-deinstall; any
#                        subset, each at most once
#   FIELD=VALUE          a line "FIELD = VALUE" of .PKGINFO. pkgname, pkgver (with its -rN),
#                        pkgdesc, url, arch and license must be given; origin (pkgname unless
#                        given), packager ("Unknown" unless given), commit, maintainer,
#                        provider_priority and replaces_priority at most once; depend,
#                        provides and replaces as often as wanted, in the order given
#
# builddate, size and datahash are the packer's, and a script whose first line starts #!/bin/sh
# adds "depend = /bin/sh" (abuild's rule), unless a depend names /bin/sh or busybox already.
# The same inputs give the same bytes: every time is SOURCE_DATE_EPOCH, which must be set;
# every owner is root (0); entries are in the byte order of their names; the gzip streams hold
# no name and no time. Standard library only.
#
# The format, as abuild and apk-tools have it:
# - the file is gzip streams one after the other: the control stream, then the data stream
#   (a signature stream would come first; this packer signs nothing);
# - the control stream is a tar archive of .PKGINFO and the scripts, cut before its
#   end-of-archive blocks (abuild-tar --cut), so that apk reads the two streams as one archive;
#   apk knows the data begins where the second gzip stream does;
# - the data stream is a tar archive of the tree, names without a leading "./" (apk skips data
#   entries whose names start with a dot); before each regular file and symbolic link, a pax
#   extended header holds APK-TOOLS.checksum.SHA1, the SHA-1 of the file's bytes or of the
#   link's target (abuild-tar --hash): apk 3.0 refuses to install a file without it ("file
#   format is obsolete"), 2.14 installs it, warns and counts an error;
# - .PKGINFO is "key = value" lines; its datahash is the SHA-256 of the data stream as
#   compressed, which apk checks when it has read the data; size is the installed size, the
#   bytes of the regular files (1 when there are none but something is installed, as abuild
#   has it: apk 2 takes a size of 0 for a package with nothing to install).
import hashlib
import io
import os
import re
import stat
import struct
import sys
import tarfile
import zlib

SCRIPTS = (".pre-install", ".post-install", ".pre-upgrade", ".post-upgrade", ".pre-deinstall",
           ".post-deinstall")
# The fields a caller gives, in the order in which abuild writes them (prepare_metafiles);
# builddate, size and datahash are placed among them here.
ONCE = ("pkgname", "pkgver", "pkgdesc", "url", "packager", "arch", "origin", "commit",
        "maintainer", "replaces_priority", "provider_priority", "license")
REPEATED = ("replaces", "depend", "provides")
REQUIRED = ("pkgname", "pkgver", "pkgdesc", "url", "arch", "license")
# apk-package(5): a name of [a-zA-Z0-9._+-] that begins with a letter or a digit; a version
# number{.number}...{letter}{_suffix{number}}...{~hash}, here with its -rN.
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+-]*")
VERSION = re.compile(
    r"[0-9]+(\.[0-9]+)*[a-z]?(_(alpha|beta|pre|rc|cvs|svn|git|hg|p)[0-9]*)*(~[0-9a-f]+)?-r[0-9]+")


def fail(message):
    sys.exit(f"make_apk.py: {message}")


def gzip_stream(data):
    """data as one gzip stream, as gzip -n -9 writes it: no name, time 0, best compression."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = compressor.compress(data) + compressor.flush()
    header = b"\x1f\x8b\x08\x00" + struct.pack("<I", 0) + b"\x02\x03"
    return header + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def member(info, content=b""):
    """One tar member, its header (and pax header) and its content padded to 512 bytes."""
    info.size = len(content)
    header = info.tobuf(tarfile.PAX_FORMAT, "utf-8", "surrogateescape")
    return header + content + b"\0" * (-len(content) % 512)


def base_info(name, mode, mtime):
    info = tarfile.TarInfo(name)
    info.mode = mode
    info.mtime = mtime
    info.uid = info.gid = 0
    info.uname = info.gname = "root"
    return info


def data_archive(tree, mtime):
    """The tree as tar members in the byte order of their names, and its installed size."""
    paths = []
    for folder, folders, files in os.walk(tree):
        for name in folders + files:
            paths.append(os.path.relpath(os.path.join(folder, name), tree))
    paths.sort(key=os.fsencode)
    out = io.BytesIO()
    size = 0
    for path in paths:
        full = os.path.join(tree, path)
        st = os.lstat(full)
        info = base_info(path, stat.S_IMODE(st.st_mode), mtime)
        if stat.S_ISDIR(st.st_mode):
            info.type = tarfile.DIRTYPE
            out.write(member(info))
        elif stat.S_ISLNK(st.st_mode):
            info.type = tarfile.SYMTYPE
            info.linkname = os.readlink(full)
            checksum = hashlib.sha1(os.fsencode(info.linkname)).hexdigest()
            info.pax_headers = {"APK-TOOLS.checksum.SHA1": checksum}
            out.write(member(info))
        elif stat.S_ISREG(st.st_mode):
            with open(full, "rb") as file:
                content = file.read()
            info.type = tarfile.REGTYPE
            info.pax_headers = {"APK-TOOLS.checksum.SHA1": hashlib.sha1(content).hexdigest()}
            out.write(member(info, content))
            size += len(content)
        else:
            fail(f"{full}: neither a file, a folder nor a symbolic link")
    if size == 0 and paths:
        size = 1
    out.write(b"\0" * 1024)  # the end of the archive: two empty blocks
    return out.getvalue(), size


def parse_arguments(arguments):
    scripts = {}
    while arguments and arguments[0] == "--script":
        if len(arguments) < 2 or "=" not in arguments[1]:
            fail("--script takes NAME=FILE")
        name, file = arguments[1].split("=", 1)
        if name not in SCRIPTS:
            fail(f"--script {name}: not one of {', '.join(SCRIPTS)}")
        if name in scripts:
            fail(f"--script {name} given twice")
        with open(file, "rb") as script:
            scripts[name] = script.read()
        arguments = arguments[2:]
    if len(arguments) < 2 or arguments[0].startswith("-"):
        fail("usage: make_apk.py [--script NAME=FILE]... TREE OUTPUT FIELD=VALUE...")
    tree, output = arguments[:2]
    fields = {}
    for argument in arguments[2:]:
        key, equals, value = argument.partition("=")
        if not equals or key not in ONCE + REPEATED:
            fail(f"'{argument}': not FIELD=VALUE for one of {', '.join(ONCE + REPEATED)}")
        if not value or "\n" in value or value != value.strip():
            fail(f"{key}: a value on one line, without blanks around it: '{value}'")
        if key in ONCE and key in fields:
            fail(f"{key} given twice")
        fields.setdefault(key, []).append(value)
    for key in REQUIRED:
        if key not in fields:
            fail(f"no {key}=")
    if not NAME.fullmatch(fields["pkgname"][0]):
        fail(f"pkgname {fields['pkgname'][0]}: not a package name (apk-package(5))")
    if not NAME.fullmatch(fields["arch"][0]):
        fail(f"arch {fields['arch'][0]}: not an architecture's name")
    if not VERSION.fullmatch(fields["pkgver"][0]):
        fail(f"pkgver {fields['pkgver'][0]}: not a version with its -rN (apk-package(5))")
    if not os.path.isdir(tree):
        fail(f"{tree}: not a folder")
    return scripts, tree, output, fields


def main():
    scripts, tree, output, fields = parse_arguments(sys.argv[1:])
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not epoch.isdigit():
        fail("SOURCE_DATE_EPOCH is not set to a time in seconds")
    mtime = int(epoch)
    fields.setdefault("origin", fields["pkgname"])
    fields.setdefault("packager", ["Unknown"])
    depends = fields.setdefault("depend", [])
    named = {re.split(r"[<>=~]", depend.lstrip("!"))[0] for depend in depends}
    if (any(re.match(rb"#!\s*/bin/sh", script) for script in scripts.values()) and
            not named & {"/bin/sh", "busybox"}):
        depends.append("/bin/sh")

    data, size = data_archive(tree, mtime)
    data_stream = gzip_stream(data)
    lines = ["# Generated by make_apk.py"]
    for key in ONCE[:ONCE.index("packager")]:
        lines += [f"{key} = {value}" for value in fields.get(key, [])]
    lines.append(f"builddate = {mtime}")
    lines += [f"packager = {fields['packager'][0]}", f"size = {size}"]
    for key in ONCE[ONCE.index("arch"):] + REPEATED:
        lines += [f"{key} = {value}" for value in fields.get(key, [])]
    lines.append(f"datahash = {hashlib.sha256(data_stream).hexdigest()}")
    pkginfo = ("\n".join(lines) + "\n").encode()

    control = member(base_info(".PKGINFO", 0o644, mtime), pkginfo)
    for name in sorted(scripts):
        control += member(base_info(name, 0o755, mtime), scripts[name])
    with open(output + ".partial", "wb") as out:
        out.write(gzip_stream(control) + data_stream)
    os.replace(output + ".partial", output)


if __name__ == "__main__":
    main()
