#!/bin/bash
# dist/deb/releases, the table of the Debian releases that can install each target's package,
# says what Debian's archive says: for each release that it names, the architectures of the
# release's Release file, fetched afresh from the archive that this machine's apt takes it from
# (scripts/debian-archive; apt-helper, through apt's proxy) and checked against Debian's keys,
# are the table's targets that it names, neither more nor fewer. What each release has is
# printed.
# Usage: deb_releases.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source_dir=$2
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || fail "no $keyring (package debian-archive-keyring)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

table=$(grep -v '^#' "$source_dir/dist/deb/releases" | grep .)
suites=$(awk '{ for (i = 2; i <= NF; i++) print $i }' <<<"$table" | sort -u)
[ -n "$suites" ] || fail "dist/deb/releases names no Debian release"
for suite in $suites; do
    archive=$(sh "$source_dir/scripts/debian-archive" "$suite") ||
        fail "cannot tell where Debian's $suite comes from"
    /usr/lib/apt/apt-helper -o APT::Sandbox::User=root download-file \
        "$archive/dists/$suite/InRelease" "$work/$suite" >"$work/fetch.log" 2>&1 ||
        fail "cannot fetch $archive/dists/$suite/InRelease: $(cat "$work/fetch.log")"
    gpgv --keyring "$keyring" --output "$work/$suite.release" "$work/$suite" \
        >"$work/gpgv.log" 2>&1 || fail "$suite's InRelease is not signed by Debian: $(cat "$work/gpgv.log")"
    [ "$(sed -n 's/^Codename: //p' "$work/$suite.release")" = "$suite" ] ||
        fail "$archive/dists/$suite/InRelease is another release's"
    architectures=$(sed -n 's/^Architectures: //p' "$work/$suite.release")
    echo "$suite ($(sed -n 's/^Version: //p' "$work/$suite.release")) has: $architectures"
    while read -r target releases; do
        in_table=no in_archive=no
        [[ " $releases " == *" $suite "* ]] && in_table=yes
        [[ " $architectures " == *" $target "* ]] && in_archive=yes
        [ "$in_table" = "$in_archive" ] || fail "dist/deb/releases says $in_table of $target in" \
            "$suite, whose Release file says $in_archive"
    done <<<"$table"
    echo "ok: $suite: packages for $(awk -v s="$suite" '{ for (i = 2; i <= NF; i++)
        if ($i == s) printf "%s ", $1 }' <<<"$table")"
done
