# Helpers for the install tests, sourced by each of them (bash).
# Each test re-runs itself in network, mount and pid namespaces of its own: port 80 is free
# there, the host's files are never written, and every process ends with the namespace.

SKIP=77

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

skip() {
    echo "SKIP: $*" >&2
    exit "$SKIP"
}

# Re-runs the calling script inside fresh namespaces, with "--inside" before its arguments, and
# exits with its status; returns (to run the script's body) when already inside. There, WORK is
# a scratch folder on a tmpfs of the namespace's own: it goes when the namespace goes.
enter_namespaces() {
    if [ "${1:-}" = --inside ]; then
        ip link set lo up || fail "cannot bring up lo in the namespace"
        mount -t tmpfs -o mode=0755 tmpfs "$WORK" || fail "cannot mount a tmpfs on $WORK"
        return 0
    fi
    [ "$(id -u)" -eq 0 ] || skip "needs root for network, mount and pid namespaces"
    unshare --net --mount --pid --fork --mount-proc true 2>/dev/null ||
        skip "cannot make network, mount and pid namespaces here"
    local status=0
    WORK=$(mktemp -d)
    export WORK
    unshare --net --mount --pid --fork --mount-proc --kill-child bash "$0" --inside "$@" ||
        status=$?
    rmdir "$WORK"
    exit "$status"
}

# Waits (at most 5 s) until something listens on TCP port 80 of this namespace.
wait_listening() {
    for _ in $(seq 50); do
        ss -Hltn 'sport = :80' | grep -q . && return 0
        sleep 0.1
    done
    return 1
}

# Waits (at most 5 s) until nothing listens on TCP port 80.
wait_not_listening() {
    for _ in $(seq 50); do
        ss -Hltn 'sport = :80' | grep -q . || return 0
        sleep 0.1
    done
    return 1
}

# Prints "CODE LOCATION" for a GET of the URL, as curl sees it; curl's own errors go to stderr.
redirect_of() {
    curl -sS --max-time 5 -o /dev/null -w '%{http_code} %{redirect_url}' "$1"
}

# Asserts that a GET of URL is answered "301 EXPECTED_LOCATION".
expect_redirect() {
    local got
    got=$(redirect_of "$1") || true
    [ "$got" = "301 $2" ] || fail "GET $1: expected '301 $2', got '$got'"
    echo "ok: GET $1 -> $got"
}

# Prints the pids of processes whose executable is PATH ("(deleted)" included), as this
# namespace's /proc shows them.
pids_of_binary() {
    local dir exe
    for dir in /proc/[0-9]*; do
        exe=$(readlink "$dir/exe" 2>/dev/null) || continue
        case $exe in "$1" | "$1 (deleted)") echo "${dir#/proc/}" ;; esac
    done
}

# Makes ROOT a throwaway copy of this machine's root: an overlay whose writes go to WORK, with /proc (of this pid namespace) and /dev inside. Needs the mount
# namespace that enter_namespaces made.
make_throwaway_root() {
    local root=$1 layers=$WORK/layers
    mkdir -p "$layers/upper" "$layers/work" "$root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$root" ||
        skip "overlayfs is not available for a throwaway root"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    mount -t tmpfs tmpfs "$root/run"
}

# Copies the tree of a DESTDIR install into ROOT, through the symbolic links of a merged /usr
# (/lib -> usr/lib).
copy_tree_into() {
    tar -C "$1" -cf - . | tar -C "$2" -xf - --keep-directory-symlink
}
