# shellcheck shell=bash
# The Debian 13 (trixie) root that install tests try the package, lintian and scripts/start-daemon
# in, beside this machine's Debian 12. Sourced by each of them (bash, after lib.sh); run as a
# script, it makes or finds the root, as the fixture install.debian13_root does.
#
# It is made once with mmdebstrap (minbase) from Debian's archive into build/debian13/root of the
# source tree, like the Debian sources in build/debian-sources, with what the tests need in it
# (nothing is fetched while a test runs without a network): adduser and init-system-helpers,
# which the package depends on, lintian, systemd for systemd-analyze, util-linux's setpriv and
# iproute2. The archive is the one this machine's apt takes Debian 13 from, reached through apt's
# proxy, if it has one (scripts/debian-archive); the root's apt keeps both. It is kept while it
# is younger than a week by its own stamp, and made from the same archive, proxy and package
# list, and made again after, so that a stale root never hides a newer point release for long. Tests use it only as the lower
# layer of an overlay in namespaces of their own (make_throwaway_root ROOT LOWER): nothing
# writes to it once it is made, and making it mounts nothing on this machine.
#
# Usage: bash debian13.sh SOURCE_DIR

debian13_suite=trixie
debian13_packages=(adduser init-system-helpers lintian systemd util-linux iproute2)
debian13_max_age=$((7 * 24 * 3600))

# What the root is made from, as its stamp records it after the time it was made.
debian13_inputs() {
    printf 'archive %s\nproxy %s\npackages %s\n' "$DEBIAN13_ARCHIVE" "$DEBIAN13_PROXY" \
        "${debian13_packages[*]}"
}

# Whether the root in HOME is there, made from today's archive, proxy and package list, and
# younger than a week.
debian13_is_young() {
    local home=$1 made
    [ -d "$home/root/usr" ] && read -r made <"$home/made" 2>/dev/null || return 1
    [ "$(tail -n +2 "$home/made")" = "$(debian13_inputs)" ] &&
        [ $(($(date +%s) - made)) -lt "$debian13_max_age" ]
}

# Makes the root in HOME/root anew, with mmdebstrap in mount and pid namespaces of its own (it
# mounts /proc, /sys and /dev inside the root while it installs). Its log: HOME/make.log.
debian13_make() {
    local home=$1 start
    start=$(date +%s)
    rm -rf "$home/root.new" "$home/made"
    echo "making the Debian 13 root in $home/root from $DEBIAN13_ARCHIVE" \
        "${DEBIAN13_PROXY:+through the proxy of apt }(mmdebstrap, a few minutes)" >&2
    # The package lists are kept, for apt in the copies that fetch from the archive
    # (debian13_start_daemon.sh); the cache of downloaded packages is emptied. mmdebstrap's apt
    # reads none of this machine's configuration: the proxy is given to it, and kept in the
    # root's /etc/apt/apt.conf.d/99mmdebstrap.
    local options=()
    if [ -n "$DEBIAN13_PROXY" ]; then
        options+=(--aptopt="Acquire::http::Proxy \"$DEBIAN13_PROXY\"")
        options+=(--aptopt="Acquire::https::Proxy \"$DEBIAN13_PROXY\"")
    fi
    if ! unshare --mount --pid --fork --kill-child --propagation private \
        mmdebstrap --variant=minbase --skip=cleanup/apt/lists "${options[@]}" \
        --include="$(IFS=,; echo "${debian13_packages[*]}")" \
        "$debian13_suite" "$home/root.new" "$DEBIAN13_ARCHIVE" >"$home/make.log" 2>&1; then
        rm -rf "$home/root.new"
        echo "mmdebstrap failed: $(tail -5 "$home/make.log")" >&2
        return 1
    fi
    rm -rf "$home/root" "$home/apt"
    mv "$home/root.new" "$home/root"
    { date +%s && debian13_inputs; } >"$home/made"
    echo "made the Debian 13 root ($(cat "$home/root/etc/debian_version")) in" \
        "$(($(date +%s) - start)) s" >&2
}

# Sets DEBIAN13_ROOT to the root of the tree SOURCE_DIR, made first unless a young enough one is
# there, and mmdebstrap installed first if it is missing (scripts/install-deps), and
# DEBIAN13_ARCHIVE and DEBIAN13_PROXY to the archive and the proxy that it is made from (the
# proxy empty for none). Needs root and, to make it, Debian's archive: call it before
# enter_namespaces. The
# calling test then holds a shared lock on it until it ends (the descriptor DEBIAN13_LOCK,
# inherited into its namespaces), so that no other test makes it anew under it; one maker at a
# time takes the lock alone, once every user has let go.
debian13_root() {
    local home=$1/build/debian13
    [ "$(id -u)" -eq 0 ] || skip "needs root to make the Debian 13 root"
    "$1/scripts/install-deps" mmdebstrap >&2 || fail "cannot install mmdebstrap"
    DEBIAN13_ARCHIVE=$("$1/scripts/debian-archive" "$debian13_suite") &&
        DEBIAN13_PROXY=$("$1/scripts/debian-archive" --proxy "$debian13_suite") ||
        fail "cannot tell where Debian 13's packages come from (above)"
    export DEBIAN13_ARCHIVE DEBIAN13_PROXY
    # apt in the root checks an https archive's certificate against the usual authorities.
    case $DEBIAN13_ARCHIVE in https:*) debian13_packages+=(ca-certificates) ;; esac
    mkdir -p "$home"
    exec {DEBIAN13_LOCK}>"$home/lock"
    flock -s "$DEBIAN13_LOCK"
    if ! debian13_is_young "$home"; then
        flock -u "$DEBIAN13_LOCK"
        flock -x "$DEBIAN13_LOCK"
        if ! debian13_is_young "$home"; then
            debian13_make "$home" || fail "cannot make the Debian 13 root (see $home/make.log)"
        fi
        flock -s "$DEBIAN13_LOCK"
    fi
    DEBIAN13_ROOT=$home/root
    DEBIAN13_HOME=$home
    export DEBIAN13_ROOT DEBIAN13_HOME DEBIAN13_LOCK
    echo "Debian 13 root: $(cat "$DEBIAN13_ROOT/etc/debian_version"), made" \
        "$((($(date +%s) - $(head -1 "$home/made")) / 60)) minutes ago from $DEBIAN13_ARCHIVE" \
        "${DEBIAN13_PROXY:+through the proxy of apt}"
}

# Prints what differs in the throwaway root whose overlay has the layers LOWER and UPPER, one
# "added|changed|removed PATH" a line: what the overlay took up and is not the same as below
# (content, link target, mode, owner), and what it hides (a whiteout).
overlay_changes() {
    local lower=$1 upper=$2 type path
    (cd "$upper" && find . -mindepth 1 -printf '%y %P\n') | sort -k2 | while read -r type path; do
        if [ "$type" = c ] && [ "$(stat -c %t:%T "$upper/$path")" = 0:0 ]; then
            echo "removed /$path"
        elif [ ! -e "$lower/$path" ] && [ ! -L "$lower/$path" ]; then
            echo "added /$path"
        elif [ "$type" = d ]; then
            [ "$(stat -c %a:%u:%g "$upper/$path")" = "$(stat -c %a:%u:%g "$lower/$path")" ] ||
                echo "changed /$path"
        elif [ "$type" = l ]; then
            [ "$(readlink "$upper/$path")" = "$(readlink "$lower/$path")" ] ||
                echo "changed /$path"
        elif ! cmp -s "$upper/$path" "$lower/$path" ||
            [ "$(stat -c %a:%u:%g "$upper/$path")" != "$(stat -c %a:%u:%g "$lower/$path")" ]; then
            echo "changed /$path"
        fi
    done
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    source "$(dirname "$0")/lib.sh"
    debian13_root "$1"
fi
