#!/bin/sh
# Writes into OUT the Alpine packages of the configured tree TREE, one for each Alpine
# architecture that its build serves (TREE/dist/apk/arches, from the target's toolchain file):
# quillgate-VERSION-rN-alpine-ARCH.apk, holding the files that STAGE has (a DESTDIR install of
# the tree configured with QUILLGATE_INIT_SYSTEM=openrc) less the systemd unit, the control
# fields of TREE/dist/apk/fields and the install scripts beside them. "alpine" in the name keeps
# them apart from other systems' .apk files, whose architectures may have the same names.
# SOURCE_DATE_EPOCH must be set; dist/apk/make_apk.py gives every file that time.
# Usage (scripts/release): alpine_packages.sh TREE STAGE OUT
set -eu
tree=$1
stage=$2
out=$3
here=$(dirname "$0")
arches=$(cat "$tree/dist/apk/arches")
[ -n "$arches" ] || exit 0

files=$tree/stage-alpine
rm -rf "$files"
cp -a "$stage" "$files"
find "$files" -name quillgate.service -type f -delete
find "$files" -depth -type d -empty -delete
# The install gives files their modes, and folders those of the umask: as every system's.
find "$files" -type d -exec chmod 755 {} +

set --
while IFS= read -r line; do
    case $line in
    '#'* | '') ;;
    *) set -- "$@" "$line" ;;
    esac
done <"$tree/dist/apk/fields"
pkgver=$(sed -n 's/^pkgver=//p' "$tree/dist/apk/fields")
for arch in $arches; do
    python3 "$here/make_apk.py" --script .pre-install="$tree/dist/apk/quillgate.pre-install" \
        --script .pre-deinstall="$tree/dist/apk/quillgate.pre-deinstall" \
        "$files" "$out/quillgate-$pkgver-alpine-$arch.apk" "$@" "arch=$arch"
done
rm -rf "$files"
