#!/bin/bash
# The release is reproducible: scripts/release, run again from a copy of the sources at another
# path, on another file system (this namespace's tmpfs), with fresh build folders (one more
# build per target) and a umask that lets no one else read, on a machine without pkg-config (a
# throwaway copy of this one's root, with pkg-config removed), writes the same bytes as
# release.sh's run did, for every Debian package, every tarball, every Alpine package and
# SHA256SUMS. It builds from the same Debian source packages as the first run, which fetched
# them: here there is no network.
# The copy has no git history: SOURCE_DATE_EPOCH is given as the last commit's time, which the
# first run took from git itself.
# Usage: reproducible.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root, as scripts/release does"
enter_namespaces "$@"
shift
first=$1/tests/install/release-files
source_dir=$2
[ -f "$first/SHA256SUMS" ] || fail "no release in $first"
SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct) || fail "no git history in $source_dir"
export SOURCE_DATE_EPOCH

# Nothing of the build may depend on pkg-config, through which CMake could ask this machine's
# systemd where its units go: the second build runs where there is none.
root=$WORK/root
make_throwaway_root "$root"
for program in "$root"/usr/bin/pkg-config "$root"/usr/bin/pkgconf "$root"/usr/bin/*-pkg-config; do
    [ ! -e "$program" ] || rm "$program"
done
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin chroot "$root" sh -c '! command -v pkg-config' \
    >/dev/null || fail "pkg-config is still there in the throwaway root"

copy=$root/elsewhere/quillgate
copy_sources "$source_dir" "$copy"
# What the MIPS builds' musl is built from, Debian's packages as the first build fetched them: the
# same input again, and no network here.
downloads=$source_dir/build/debian-sources
[ -f "$downloads/musl/done" ] || fail "the first build left no Debian sources in $downloads"
mkdir -p "$copy/build"
cp -a "$downloads" "$copy/build/"
start=$(date +%s)
(umask 077 && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" \
    chroot "$root" /elsewhere/quillgate/scripts/release /second) >"$WORK/release.log" 2>&1 ||
    fail "scripts/release failed: $(tail -20 "$WORK/release.log")"
echo "built again without pkg-config in $(($(date +%s) - start)) s"
second=$root/second

first_files=$(cd "$first" && ls quillgate_*.deb quillgate-*.tar.gz quillgate-*.apk SHA256SUMS)
[ "$(cd "$second" && ls quillgate_*.deb quillgate-*.tar.gz quillgate-*.apk SHA256SUMS)" = \
    "$first_files" ] ||
    fail "the two releases hold different files: $(ls "$second")"
differ=
for file in $first_files; do
    cmp -s "$first/$file" "$second/$file" || differ="$differ $file"
done
[ -z "$differ" ] || fail "differ between the two builds:$differ"
echo "ok: $(wc -l <<<"$first_files") files, the same bytes"
