#!/bin/bash
# The Alpine packages that scripts/release writes (release.sh's run, in tests/install/release-
# files), one for each Alpine architecture that a build of ours runs on, each read back by
# tests/harness/apk.py as apk-tools' documentation defines the v2 format and not by the packer's
# code: two gzip streams (control, data; no signature) without a name or a time; .PKGINFO first,
# then the install scripts, the control's end-of-archive blocks cut; every file and link of the
# data after its APK-TOOLS.checksum.SHA1, names relative and in byte order, every time the
# release's SOURCE_DATE_EPOCH, owners root; .PKGINFO's fields as abuild writes them, with arch the
# package's, datahash the data stream's SHA-256, size the files' bytes, depend = /bin/sh for the
# scripts. Then, for each package:
# - its files are those of the target's OpenRC tarball less the systemd unit, byte for byte
#   (release.sh reads the tarball's programs: pages, and the rest);
# - its programs, the daemon and the start helper and no other, are static executables for the
#   architecture (class, byte order, machine, float ABI);
# - its scripts are the ones expected, read by BusyBox's sh without a syntax error;
# - armhf and armv7 carry the same programs: the armel build, which runs on both;
# - docs/install.md names only Alpine packages that the release holds, and each of them.
# Usage: alpine.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
out=$1/tests/install/release-files
source_dir=$2
[ -f "$out/SHA256SUMS" ] || fail "no release in $out"
version=$(sed -n 's/^project(quillgate VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
# The time that the release gave every file: that of the last commit, as scripts/release takes it.
epoch=$(git -C "$source_dir" log -1 --format=%ct) || fail "no git history in $source_dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PYTHONPATH=$source_dir/tests PYTHONDONTWRITEBYTECODE=1

# Alpine architecture -> the target whose build it carries (lib.sh's target_elf says what readelf
# -h says of that build's programs).
declare -A target=([x86_64]=amd64 [x86]=i386 [aarch64]=arm64 [armhf]=armel [armv7]=armel
    [riscv64]=riscv64)
programs="usr/libexec/quillgate/run-unprivileged
usr/sbin/quillgate"
busybox=$(command -v busybox) || fail "busybox is not installed"

found=$(cd "$out" && ls quillgate-*-alpine-*.apk)
[ "$found" = "$(for arch in "${!target[@]}"; do echo "quillgate-$version-r0-alpine-$arch.apk"; done |
    sort)" ] || fail "the release's Alpine packages: $found"
for arch in "${!target[@]}"; do
    apk=$out/quillgate-$version-r0-alpine-$arch.apk
    openrc=$out/quillgate-$version-${target[$arch]}-openrc.tar.gz
    listed=$(python3 -m harness.apk check "$apk" --arch "$arch" --epoch "$epoch" --like "$openrc" \
        --less usr/lib/systemd/system/quillgate.service) || fail "$arch: the package is wrong"
    [ "$listed" = "$programs" ] || fail "$arch: the programs in the package: $listed"
    python3 -m harness.apk extract "$apk" "$work/$arch" "$work/$arch-scripts"

    for program in $programs; do
        file=$work/$arch/$program
        got=$(readelf -h "$file" | awk -F': +' '/ Class:/ { c = $2 } / Data:/ { sub(/^[^,]*, */, "", $2); d = $2 }
            / Machine:/ { m = $2 } / Type:/ { split($2, t, " "); k = t[1] } / Flags:/ { f = $2 }
            END { print c "|" d "|" m "|" k "|" f }')
        IFS='|' read -r class order machine want_flag <<<"${target_elf[${target[$arch]}]}"
        [[ $got == "$class|$order|$machine|EXEC|"*"$want_flag" ]] ||
            fail "$arch: $program is $got; expected an executable ${target_elf[${target[$arch]}]}"
        ! readelf -lW "$file" | grep -qE 'program interpreter|^ *DYNAMIC ' ||
            fail "$arch: $program is not static"
    done

    scripts=$(ls -A "$work/$arch-scripts" | tr '\n' ' ')
    [ "$scripts" = ".pre-deinstall .pre-install " ] || fail "$arch: the scripts: $scripts"
    for script in "$work/$arch-scripts"/.*-*; do
        [ "$(head -n 1 "$script")" = "#!/bin/sh" ] || fail "$arch: ${script##*/} is not for /bin/sh"
        "$busybox" sh -n "$script" || fail "$arch: BusyBox's sh cannot read ${script##*/}"
    done
    echo "ok: $arch: ${apk##*/}, $(wc -c <"$apk") bytes, the ${target[$arch]} build, $class $machine, static"
done

for program in $programs; do
    cmp -s "$work/armhf/$program" "$work/armv7/$program" ||
        fail "the armhf and armv7 packages hold different $program"
done
echo "ok: armhf and armv7 hold the same programs"

# The guide's Alpine packages, APKARCH standing for each architecture.
guide=$source_dir/docs/install.md
for name in $(grep -o 'quillgate-[0-9][0-9.]*-r[0-9]*-alpine-[A-Za-z0-9_]*\.apk' "$guide" | sort -u); do
    for arch in "${!target[@]}"; do
        [ -f "$out/${name//APKARCH/$arch}" ] ||
            fail "docs/install.md names ${name//APKARCH/$arch}, which the release does not hold"
    done
done
for arch in "${!target[@]}"; do
    grep -qF "quillgate-$version-r0-alpine-$arch.apk" "$guide" ||
        fail "docs/install.md does not name the $arch package"
done
echo "ok: docs/install.md names the release's Alpine packages, and no other"
