#!/usr/bin/env python3
# Usage: make_ipk.py [--script NAME=FILE]... [--conffile PATH]... TREE OUTPUT FIELD=VALUE...
#
# Writes OUTPUT, a package in opkg's format as OpenWrt's ipkg-build writes it (what OpenWrt
# 24.10's opkg installs), holding the staged file tree TREE, the control fields FIELD=VALUE,
# the maintainer scripts and the list of configuration files:
#
#   --script NAME=FILE   FILE as the maintainer script NAME, one of preinst, postinst, prerm
#                        and postrm; each at most once
#   --conffile PATH      PATH (such as /etc/config/quillgate), a regular file of TREE, is a
#                        configuration file: opkg keeps the one a user changed, on an upgrade
#                        and on removal, and OpenWrt's sysupgrade keeps it
#   FIELD=VALUE          a field of the control file, each at most once, written in the order
#                        of OpenWrt's own (include/package-pack.mk): Package, Version, Depends,
#                        Conflicts, Provides, Source, SourceName, License, LicenseFiles,
#                        Section, Require-User, SourceDateEpoch, URL, Maintainer, Architecture
#                        and Description. Package, Version, Architecture and Description must be
#                        given; a Description of several lines ("\n") is written with each
#                        further line indented by a blank
#
# Installed-Size is the packer's: the bytes of the tree's regular files, which opkg compares
# with the free space of the file system it installs to (it reads the field as bytes).
# The same inputs give the same bytes: every time is SOURCE_DATE_EPOCH, which must be set;
# every owner is root (0), by number; entries are in the order of their names, a folder's before
# what it holds; the gzip streams hold no name and no time, written by dist/apk/make_apk.py's
# gzip_stream. Standard library only.
#
# The format, as ipkg-build writes it and opkg-lede reads it (libbb/unarchive.c):
# - the package is a gzip-compressed tar archive (not ar, which opkg-lede does not read) of
#   ./debian-binary ("2.0"), ./data.tar.gz and ./control.tar.gz, in that order;
# - control.tar.gz holds ./control, ./conffiles and the scripts, data.tar.gz the tree, both
#   gzip-compressed tar archives of "./" and what lies under it;
# - every header is a tar header with the "ustar" magic and a right checksum, for names of at
#   most 100 bytes: opkg-lede reads no GNU long name and no pax header (it stops at them), so
#   a longer name is refused here.
import io
import os
import re
import stat
import sys
import tarfile

# The gzip streams are written as the apk packer writes its own: gzip -n -9's.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "apk"))
from make_apk import gzip_stream  # noqa: E402

SCRIPTS = ("preinst", "postinst", "prerm", "postrm")
FIELDS = ("Package", "Version", "Depends", "Conflicts", "Provides", "Source", "SourceName",
          "License", "LicenseFiles", "Section", "Require-User", "SourceDateEpoch", "URL",
          "Maintainer", "Architecture", "Description")
REQUIRED = ("Package", "Version", "Architecture", "Description")
# ipkg-build's rule for a package's name; OpenWrt's versions (1.2.3-r1) and architectures.
NAME = re.compile(r"[a-zA-Z0-9_.+-]+")
VERSION = re.compile(r"([0-9]+:)?[0-9A-Za-z.+~_-]+")
ARCHITECTURE = re.compile(r"[a-z0-9_-]+")
# Names in a tar header, 100 bytes at most: longer ones take a GNU or pax extension.
NAME_SIZE = 100
# GNU tar writes archives in records of 20 blocks.
RECORD_SIZE = 20 * 512


def fail(message):
    sys.exit(f"make_ipk.py: {message}")


def tar_archive(entries, mtime):
    """A tar archive of ENTRIES, (name, mode, content) with content None for a folder, in GNU
    tar's format and the given order."""
    out = io.BytesIO()
    for name, mode, content in entries:
        if len(name.encode()) >= NAME_SIZE:
            fail(f"{name}: a name of {NAME_SIZE} bytes or more, which opkg cannot read")
        info = tarfile.TarInfo(name)
        info.mode = mode
        info.mtime = mtime
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        if content is None:
            info.type = tarfile.DIRTYPE
            content = b""
        info.size = len(content)
        out.write(info.tobuf(tarfile.GNU_FORMAT, "utf-8", "strict"))
        out.write(content + b"\0" * (-len(content) % 512))
    out.write(b"\0" * 1024)  # the end of the archive: two empty blocks
    out.write(b"\0" * (-out.tell() % RECORD_SIZE))
    return out.getvalue()


def tree_entries(tree):
    """The tree as "./"-names, a folder before its contents and names in byte order within a
    folder (GNU tar's --sort=name), and the bytes of its regular files."""
    entries = [("./", 0o755, None)]
    size = 0
    for folder, folders, files in os.walk(tree):
        relative = os.path.relpath(folder, tree)
        prefix = "./" if relative == "." else f"./{relative}/"
        for name in folders + files:
            full = os.path.join(folder, name)
            st = os.lstat(full)
            if stat.S_ISDIR(st.st_mode):
                entries.append((f"{prefix}{name}/", stat.S_IMODE(st.st_mode), None))
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as file:
                    content = file.read()
                entries.append((f"{prefix}{name}", stat.S_IMODE(st.st_mode), content))
                size += len(content)
            else:
                fail(f"{full}: neither a file nor a folder")
    entries.sort(key=lambda entry: [os.fsencode(part) for part in entry[0].split("/")[1:]])
    return entries, size


def parse_arguments(arguments):
    scripts = {}
    conffiles = []
    while arguments and arguments[0] in ("--script", "--conffile"):
        if len(arguments) < 2:
            fail(f"{arguments[0]} takes an argument")
        option, value = arguments[:2]
        arguments = arguments[2:]
        if option == "--conffile":
            if not value.startswith("/") or value in conffiles:
                fail(f"--conffile {value}: not an absolute path given once")
            conffiles.append(value)
            continue
        name, equals, file = value.partition("=")
        if not equals or name not in SCRIPTS:
            fail(f"--script {value}: not NAME=FILE with NAME one of {', '.join(SCRIPTS)}")
        if name in scripts:
            fail(f"--script {name} given twice")
        with open(file, "rb") as script:
            scripts[name] = script.read()
    if len(arguments) < 2 or arguments[0].startswith("-"):
        fail("usage: make_ipk.py [--script NAME=FILE]... [--conffile PATH]... TREE OUTPUT "
             "FIELD=VALUE...")
    tree, output = arguments[:2]
    fields = {}
    for argument in arguments[2:]:
        key, equals, value = argument.partition("=")
        if not equals or key not in FIELDS:
            fail(f"'{argument}': not FIELD=VALUE for one of {', '.join(FIELDS)}")
        if key in fields:
            fail(f"{key} given twice")
        lines = value.split("\n")
        if any(not line or line != line.strip() for line in lines) or (
                len(lines) > 1 and key != "Description"):
            fail(f"{key}: a value of lines without blanks around them: '{value}'")
        fields[key] = lines
    for key in REQUIRED:
        if key not in fields:
            fail(f"no {key}=")
    for key, pattern in (("Package", NAME), ("Version", VERSION), ("Architecture", ARCHITECTURE)):
        if not pattern.fullmatch(fields[key][0]):
            fail(f"{key} {fields[key][0]}: not valid for opkg")
    if not os.path.isdir(tree):
        fail(f"{tree}: not a folder")
    for path in conffiles:
        if not os.path.isfile(os.path.join(tree, path.lstrip("/"))):
            fail(f"--conffile {path}: not a regular file of {tree}")
    return scripts, conffiles, tree, output, fields


def main():
    scripts, conffiles, tree, output, fields = parse_arguments(sys.argv[1:])
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not epoch.isdigit():
        fail("SOURCE_DATE_EPOCH is not set to a time in seconds")
    mtime = int(epoch)

    entries, size = tree_entries(tree)
    data = gzip_stream(tar_archive(entries, mtime))
    lines = []
    for key in FIELDS[:FIELDS.index("Description")]:
        if key in fields:
            lines.append(f"{key}: {fields[key][0]}")
    lines.append(f"Installed-Size: {size}")
    description = fields["Description"]
    lines.append(f"Description: {description[0]}")
    lines += [f" {line}" for line in description[1:]]
    control_files = [("./", 0o755, None), ("./control", 0o644, ("\n".join(lines) + "\n").encode())]
    if conffiles:
        control_files.append(("./conffiles", 0o644, ("\n".join(conffiles) + "\n").encode()))
    control_files += [(f"./{name}", 0o755, content) for name, content in scripts.items()]
    control_files.sort(key=lambda entry: os.fsencode(entry[0]))
    control = gzip_stream(tar_archive(control_files, mtime))

    package = tar_archive([("./debian-binary", 0o644, b"2.0\n"), ("./data.tar.gz", 0o644, data),
                           ("./control.tar.gz", 0o644, control)], mtime)
    with open(output + ".partial", "wb") as out:
        out.write(gzip_stream(package))
    os.replace(output + ".partial", output)


if __name__ == "__main__":
    main()
