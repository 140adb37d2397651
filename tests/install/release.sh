#!/bin/bash
# What a user downloads, as scripts/release writes it into the build folder (tests/install/
# release-files, which the lintian and reproducibility tests then read): for every target that a
# Debian release can install (dist/deb/releases) a Debian package whose control file names the
# target's Debian architecture, and for no other target any, a tarball of the
# same files (but lintian's overrides) with the license and a README, one with the OpenRC
# service script and its settings in place of the init script and its defaults file, and one
# for routers without the systemd unit and the man pages; the daemon and its start helper in each
# built for that CPU (class, byte order, machine), static, with no page both written and run,
# and their code on pages of their own where the target's build says so
# (tests/runtime/check_segments.sh), the same programs in every file of the target; each tarball
# extracted into a root with a merged /usr (/lib, /bin and /sbin links into /usr) puts its files
# there and leaves those links be; no file of a package or a tarball lies under a folder that a
# merged /usr makes a link (/bin, /sbin, /lib and its kin), where dpkg would lose track of it;
# SHA256SUMS that verify them all, and list nothing else; and docs/install.md, the guide to
# these files, names only files that the release holds, lists exactly what each tarball holds,
# and says which Debian releases install each package as dist/deb/releases does.
# Usage: release.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source_dir=$2
[ "$(id -u)" -eq 0 ] || skip "needs root to install the cross compilers"
out=$1/tests/install/release-files
rm -rf "$out"
mkdir -p "$out"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT

"$source_dir/scripts/release" "$out" >"$out.log" 2>&1 || fail "scripts/release failed: $(tail -20 "$out.log")"
version=$(sed -n 's/^project(quillgate VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")

# The Debian releases that can install each target's package, as scripts/release read them.
declare -A releases
while read -r target suites; do
    releases[$target]=$suites
done < <(grep -v '^#' "$source_dir/dist/deb/releases" | grep .)
[ "$(printf '%s\n' "${!releases[@]}" | sort)" = "$(printf '%s\n' "${!target_elf[@]}" | sort)" ] ||
    fail "dist/deb/releases names the targets ${!releases[*]}, this test ${!target_elf[*]}"
packages=$(cd "$out" && ls quillgate_*.deb 2>/dev/null | sort) || true
expected=$(for target in "${!releases[@]}"; do
    [ -z "${releases[$target]}" ] || echo "quillgate_${version}_$target.deb"
done | sort)
[ "$packages" = "$expected" ] || fail "the release holds the packages
$packages
where dist/deb/releases has
$expected"
echo "ok: a package for each target that a Debian release has, none for the others:" \
    "${packages//$'\n'/ }"

essential="./etc/init.d/quillgate ./etc/default/quillgate ./usr/lib/systemd/system/quillgate.service
./usr/sbin/quillgate ./usr/share/man/man8/quillgate.8.gz ./usr/share/man/man8/run-unprivileged.8.gz
./usr/share/doc/quillgate/copyright
./usr/share/doc/quillgate/README"
# The two programs of each target: the daemon, and the start helper that the scripts run it with.
programs="./usr/sbin/quillgate ./usr/libexec/quillgate/run-unprivileged"
essential="$essential $programs"
# The license's lines, as the copyright file holds them (one blank in front).
license=$(tail -n +3 "$source_dir/LICENSE" | grep . | sed 's/^/ /')

for target in "${!target_elf[@]}"; do
    deb=$out/quillgate_${version}_$target.deb
    tarball=$out/quillgate-$version-$target.tar.gz
    [ -f "$tarball" ] || fail "$target: missing $(ls "$out")"
    tar_files=$(tar -tzf "$tarball" | grep -v '/$' | sort)
    archives=("$out/quillgate-$version-$target"{,-openrc,-router}.tar.gz)
    package="no package (no Debian release has $target)"
    if [ -n "${releases[$target]}" ]; then
        archives+=("$deb")
        arch=$(dpkg-deb -f "$deb" Architecture)
        package="the package's Architecture $arch"
        [ "$arch" = "$target" ] || fail "$target: the package says Architecture: $arch"
        [ "$(dpkg-deb -f "$deb" Depends)" = adduser ] ||
            fail "$target: a static daemon depends on $(dpkg-deb -f "$deb" Depends)"
        deb_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' |
            grep -vx ./usr/share/lintian/overrides/quillgate | sort)
        [ "$deb_files" = "$tar_files" ] || fail "$target: the package and the tarball differ:
$deb_files
--
$tar_files"
    fi
    # A merged /usr makes /bin, /sbin and /lib (with lib32, lib64, libx32 and libo32 where the
    # CPU has them) links into /usr: dpkg knows a file shipped there by a name that is not its
    # own (Debian Policy 10.1), and a tarball's folder entry there would replace the link.
    for archive in "${archives[@]}"; do
        if [ "$archive" = "$deb" ]; then
            entries=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
        else
            entries=$(tar -tzf "$archive")
        fi
        aliased=$(grep -E '^\./(bin|sbin|lib|lib32|lib64|libx32|libo32)(/|$)' <<<"$entries") &&
            fail "${archive##*/} puts files under folders that a merged /usr links:
$aliased"
    done
    for path in $essential; do
        grep -qxF "$path" <<<"$tar_files" || fail "$target: $path is missing"
    done
    openrc=$out/quillgate-$version-$target-openrc.tar.gz
    openrc_files=$(tar -tzf "$openrc" | grep -v '/$' | sort)
    [ "$openrc_files" = "$(printf '%s\n' "$tar_files" ./etc/conf.d/quillgate |
        grep -vx ./etc/default/quillgate | sort)" ] ||
        fail "$target: the OpenRC tarball holds: $openrc_files"
    for archive in "$tarball" "$openrc"; do
        [ "$(tar -xzOf "$archive" ./usr/share/doc/quillgate/copyright | grep '^ ' |
            grep -vx ' \.')" = "$license" ] ||
            fail "${archive##*/}: the copyright file does not hold the license"
    done
    head -1 <(tar -xzOf "$openrc" ./etc/init.d/quillgate) | grep -qx '#!/sbin/openrc-run' ||
        fail "$target: the OpenRC tarball's /etc/init.d/quillgate is no OpenRC service script"
    for program in $programs; do
        cmp -s <(tar -xzOf "$openrc" "$program") <(tar -xzOf "$tarball" "$program") ||
            fail "$target: the two tarballs hold different $program"
    done
    router=$out/quillgate-$version-$target-router.tar.gz
    router_files=$(tar -tzf "$router" | grep -v '/$' | sort)
    [ "$router_files" = "$(grep -vx -e ./usr/lib/systemd/system/quillgate.service \
        -e ./usr/share/man/man8/quillgate.8.gz -e ./usr/share/man/man8/run-unprivileged.8.gz \
        <<<"$tar_files")" ] ||
        fail "$target: the router tarball holds: $router_files"
    for program in $programs; do
        cmp -s <(tar -xzOf "$router" "$program") <(tar -xzOf "$tarball" "$program") ||
            fail "$target: the router tarball holds another $program"
    done

    # tar -C / -xzf, as a user runs it, into a root whose /usr is merged.
    for archive in "$tarball" "$openrc" "$router"; do
        merged=$unpacked/merged
        rm -rf "$merged"
        mkdir -p "$merged/usr/lib" "$merged/usr/bin" "$merged/usr/sbin" "$merged/etc"
        for link in lib bin sbin; do ln -s "usr/$link" "$merged/$link"; done
        tar -C "$merged" -xzf "$archive"
        for link in lib bin sbin; do
            [ -L "$merged/$link" ] || fail "${archive##*/} replaced the link /$link of a merged /usr"
        done
        [ -x "$merged/usr/sbin/quillgate" ] && [ -x "$merged/etc/init.d/quillgate" ] ||
            fail "${archive##*/}: extracted, the binary or the service script is missing"
        if [ "$archive" = "$tarball" ]; then
            [ -f "$merged/usr/lib/systemd/system/quillgate.service" ] ||
                fail "${archive##*/}: the systemd unit did not land in /usr/lib"
        fi
    done

    mkdir "$unpacked/$target"
    tar -C "$unpacked/$target" -xzf "$tarball"
    # Their pages: code apart from the read-only data where the target's build says so (the
    # package tree that scripts/release configured), never written and run.
    cache=$source_dir/build/package-$target/CMakeCache.txt
    case $(sed -n 's/^QUILLGATE_SEPARATE_CODE:BOOL=//p' "$cache" 2>/dev/null) in
    ON) code_pages=apart ;;
    OFF) code_pages=shared ;;
    *) fail "$target: $cache does not say whether code has pages of its own" ;;
    esac
    for program in $programs; do
        file=$unpacked/$target/$program
        header=$(readelf -h "$file")
        class=$(sed -n 's/.*Class: *//p' <<<"$header")
        order=$(sed -n 's/.*Data: *[^,]*, *//p' <<<"$header")
        machine=$(sed -n 's/.*Machine: *//p' <<<"$header")
        flags=$(sed -n 's/.*Flags: *//p' <<<"$header")
        IFS='|' read -r want_class want_order want_machine want_flag <<<"${target_elf[$target]}"
        [ "$class|$order|$machine" = "$want_class|$want_order|$want_machine" ] &&
            [[ $flags == *"$want_flag" ]] ||
            fail "$target: $program is $class, $order, $machine, $flags; expected ${target_elf[$target]}"
        ! readelf -lW "$file" | grep -q 'program interpreter' ||
            fail "$target: $program is not static"
        "$source_dir/tests/runtime/check_segments.sh" "$file" "$code_pages" >"$unpacked/segments" ||
            fail "$target: $program: $(sed -n 's/^FAIL: //p' "$unpacked/segments")"
    done
    echo "ok: $target: $package, $class $order $machine, static, code pages $code_pages, $(wc -l <<<"$tar_files") files"
done

# Raspberry Pi OS calls itself armhf but runs on ARMv6 too: its package carries the ARMv5TE build.
for program in $programs; do
    cmp -s <(tar -xzOf "$out/quillgate-$version-armhf.tar.gz" "$program") \
        <(tar -xzOf "$out/quillgate-$version-armel.tar.gz" "$program") ||
        fail "the armhf and armel releases hold different $program"
done
echo "ok: the armhf release holds the armel binary, which runs on ARMv6"

(cd "$out" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not verify"
[ "$(awk '{ print $2 }' "$out/SHA256SUMS" | sort)" = \
    "$(cd "$out" && ls quillgate_*.deb quillgate-*.tar.gz quillgate_*.ipk quillgate-*.apk |
        sort)" ] ||
    fail "SHA256SUMS lists other files than the release's: $(cat "$out/SHA256SUMS")"
echo "ok: SHA256SUMS verifies every package and tarball, the Alpine and OpenWrt packages" \
    "(alpine.sh and openwrt_packages.py read them) included, and lists nothing else"

# The guide's file names, ARCH standing for each target (of a package: each that has one), and
# its table of what each tarball holds (a column each for ARCH, -openrc and -router; an empty
# cell: not there).
guide=$source_dir/docs/install.md
for name in $(grep -o 'quillgate[-_][0-9][0-9.]*[-_][-A-Za-z0-9_]*\.\(deb\|tar\.gz\)' "$guide" | sort -u); do
    for target in "${!target_elf[@]}"; do
        [ "${name%.deb}" = "$name" ] || [ -n "${releases[$target]}" ] || continue
        [ -f "$out/${name//ARCH/$target}" ] ||
            fail "docs/install.md names ${name//ARCH/$target}, which the release does not hold"
    done
done
column=3
for suffix in "" -openrc -router; do
    listed=$(awk -F'|' -v c="$column" '$2 ~ /^ `\// && $c ~ /[^ ]/ {
        path = $2; gsub(/[ `]/, "", path); print "." path }' "$guide" | sort)
    held=$(tar -tzf "$out/quillgate-$version-amd64$suffix.tar.gz" | sort)
    [ -n "$listed" ] && [ "$listed" = "$held" ] ||
        fail "docs/install.md lists for quillgate-VERSION-ARCH$suffix.tar.gz:
$listed
but it holds:
$held"
    column=$((column + 1))
done
echo "ok: docs/install.md names the release's files and what each tarball holds"

# The guide's table of the Debian releases that install each package (a column a release, its
# codename in brackets; "yes" where it does) says what dist/deb/releases does: each as lines of
# "TARGET SUITE...", the suites in order, the lines too.
in_order() {
    local target suites
    while read -r target suites; do
        # shellcheck disable=SC2086,SC2046 # a word a suite
        echo "$target" $(printf '%s\n' $suites | sort)
    done | sort
}
said=$(awk -F'|' '
    /^\| package \| Debian / {
        for (i = 3; i < NF; i++)
            if (match($i, /\([a-z]+\)/)) suite[i] = substr($i, RSTART + 1, RLENGTH - 2)
        table = 1
        next
    }
    table && !/^\|/ { exit }
    table && $2 !~ /^[-: ]+$/ {
        line = ""
        for (i = 3; i < NF; i++) if ($i ~ /^ *yes *$/) line = line " " suite[i]
        while (match($2, /`[a-z0-9]+`/)) {
            print substr($2, RSTART + 1, RLENGTH - 2) line
            $2 = substr($2, RSTART + RLENGTH)
        }
    }' "$guide" | in_order)
held=$(for target in "${!releases[@]}"; do
    [ -z "${releases[$target]}" ] || echo "$target ${releases[$target]}"
done | in_order)
[ -n "$said" ] && [ "$said" = "$held" ] || fail "docs/install.md says of the Debian releases:
$said
where dist/deb/releases has:
$held"
echo "ok: docs/install.md's table of the Debian releases is dist/deb/releases'"
