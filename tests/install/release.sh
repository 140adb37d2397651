#!/bin/bash
# What a user downloads, as scripts/release writes it: for every target a Debian package whose
# control file names the target's Debian architecture, a tarball of the same files and one with
# the OpenRC service script in place of the init script, the
# binary in each built for that CPU (class, byte order, machine) and static, and SHA256SUMS
# that verify them all.
# Usage: release.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source_dir=$2
[ "$(id -u)" -eq 0 ] || skip "needs root to install the cross compilers"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

"$source_dir/scripts/release" "$out" >"$out.log" 2>&1 || fail "scripts/release failed: $(tail -20 "$out.log")"
rm -f "$out.log"
version=$(sed -n 's/^project(quillgate VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")

# Debian architecture -> what readelf -h says of a binary for it: class, byte order, machine,
# and a word of its flags (empty: any).
declare -A elf=(
    [amd64]="ELF64|little endian|Advanced Micro Devices X86-64|"
    [arm64]="ELF64|little endian|AArch64|"
    [armhf]="ELF32|little endian|ARM|hard-float ABI"
    [mipsel]="ELF32|little endian|MIPS R3000|o32"
    [mips]="ELF32|big endian|MIPS R3000|o32"
)
essential="./etc/init.d/quillgate ./lib/systemd/system/quillgate.service ./usr/sbin/quillgate
./usr/share/man/man8/quillgate.8"

for target in "${!elf[@]}"; do
    deb=$out/quillgate_${version}_$target.deb
    tarball=$out/quillgate-$version-$target.tar.gz
    [ -f "$deb" ] && [ -f "$tarball" ] || fail "$target: missing $(ls "$out")"
    arch=$(dpkg-deb -f "$deb" Architecture)
    [ "$arch" = "$target" ] || fail "$target: the package says Architecture: $arch"
    [ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "$target: a static daemon depends on something"

    deb_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
    tar_files=$(tar -tzf "$tarball" | grep -v '/$' | sort)
    [ "$deb_files" = "$tar_files" ] || fail "$target: the package and the tarball differ:
$deb_files
--
$tar_files"
    for path in $essential; do
        grep -qxF "$path" <<<"$tar_files" || fail "$target: $path is missing"
    done
    openrc=$out/quillgate-$version-$target-openrc.tar.gz
    openrc_files=$(tar -tzf "$openrc" | grep -v '/$' | sort)
    [ "$openrc_files" = "$(printf '%s\n' "$tar_files" ./etc/conf.d/quillgate | sort)" ] ||
        fail "$target: the OpenRC tarball holds: $openrc_files"
    head -1 <(tar -xzOf "$openrc" ./etc/init.d/quillgate) | grep -qx '#!/sbin/openrc-run' ||
        fail "$target: the OpenRC tarball's /etc/init.d/quillgate is no OpenRC service script"
    cmp -s <(tar -xzOf "$openrc" ./usr/sbin/quillgate) <(tar -xzOf "$tarball" ./usr/sbin/quillgate) ||
        fail "$target: the two tarballs hold different binaries"

    unpacked=$out/unpacked-$target
    mkdir "$unpacked"
    tar -C "$unpacked" -xzf "$tarball"
    header=$(readelf -h "$unpacked/usr/sbin/quillgate")
    class=$(sed -n 's/.*Class: *//p' <<<"$header")
    order=$(sed -n 's/.*Data: *[^,]*, *//p' <<<"$header")
    machine=$(sed -n 's/.*Machine: *//p' <<<"$header")
    flags=$(sed -n 's/.*Flags: *//p' <<<"$header")
    IFS='|' read -r want_class want_order want_machine want_flag <<<"${elf[$target]}"
    [ "$class|$order|$machine" = "$want_class|$want_order|$want_machine" ] &&
        [[ $flags == *"$want_flag"* ]] ||
        fail "$target: the binary is $class, $order, $machine, $flags; expected ${elf[$target]}"
    ! readelf -lW "$unpacked/usr/sbin/quillgate" | grep -q 'program interpreter' ||
        fail "$target: the binary is not static"
    echo "ok: $target: Architecture $arch, $class $order $machine, static, $(wc -l <<<"$tar_files") files"
done

(cd "$out" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not verify"
[ "$(wc -l <"$out/SHA256SUMS")" -eq $((3 * ${#elf[@]})) ] ||
    fail "SHA256SUMS lists $(wc -l <"$out/SHA256SUMS") files: $(cat "$out/SHA256SUMS")"
echo "ok: SHA256SUMS verifies every package and tarball"
