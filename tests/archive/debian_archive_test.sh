#!/bin/bash
# scripts/debian-archive on fixture apt configurations (fixtures/: one-line and deb822 sources,
# comments, options, a disabled entry, several addresses in one entry, another vendor's archive
# and Debian's security archive before the main one), with the Release files that apt would
# hold of them (each fixture's releases), read by apt itself through APT_CONFIG: which archive
# serves each release, which proxy apt reaches it through, the override, a host out of an
# address, and the errors.
# Usage: debian_archive_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
helper=$source_dir/scripts/debian-archive
fixtures=$(dirname "$0")/fixtures
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0 passed=0

# Writes an apt configuration for the fixture FIXTURE into $work/NAME.conf, with the Release files
# of the fixture's releases in its lists unless LISTS is "none", and the options OPTIONS; prints
# its path.
configure() {
    local name=$1 fixture=$2 lists=$3 options=$4 site suite origin label codename file
    mkdir -p "$work/$name/lists" "$work/$name/parts"
    if [ "$lists" != none ]; then
        while read -r site suite origin label codename; do
            # apt's name of a list: the address without its scheme, "/" made "_".
            file=$work/$name/lists/$(echo "${site#*://}/dists/$suite" | tr / _)
            printf 'Origin: %s\nLabel: %s\nSuite: %s\nCodename: %s\nArchitectures: amd64\n' \
                "$origin" "$label" "$suite" "$codename" >"${file}_InRelease"
            : >"${file}_main_binary-amd64_Packages"
        done < <(grep -v '^#' "$fixtures/$fixture/releases")
    fi
    cat >"$work/$name.conf" <<CONF
Dir::Etc "$(cd "$fixtures/$fixture" && pwd)";
Dir::Etc::Parts "$work/$name/parts";
Dir::Etc::PreferencesParts "$work/$name/parts";
Dir::State::Lists "$work/$name/lists";
APT::Architecture "amd64";
APT::Architectures { "amd64"; };
$options
CONF
    echo "$work/$name.conf"
}

# name | fixture | lists (none: apt has fetched none) | apt's options | the override | arguments |
# exit status | what it prints (on standard error for a status of 1)
cases='
one-line entry with options, a commented one before|mixed||||bookworm|0|http://options.invalid/debian
written suite, not its -updates|mixed||||bookworm-updates|0|http://options.invalid/debian
deb-src entry|mixed||||sid|0|http://sources.invalid/debian
disabled entry passed over, codename of "stable", first address of two|mixed||||trixie|0|http://first.invalid/debian
https entry|mixed||||trixie-security|0|https://security.invalid/debian-security
release no entry names: Debian'"'"'s main archive|mixed||||forky|0|http://options.invalid/debian
neither another vendor'"'"'s nor the security archive|ordered||||trixie|0|http://main.invalid/debian
before apt-get update: only what the sources write|ordered|none|||bookworm|0|http://main.invalid/debian
before apt-get update, a release they do not write|ordered|none|||trixie|1|run apt-get update
override, its slash dropped|ordered|none||http://override.invalid/debian/|trixie|0|http://override.invalid/debian
no proxy|mixed||||--proxy bookworm|0|
proxy|mixed||Acquire::http::Proxy "http://proxy.invalid:3128";||--proxy bookworm|0|http://proxy.invalid:3128
the archive'"'"'s host DIRECT|mixed||Acquire::http::Proxy "http://proxy.invalid:3128"; Acquire::http::Proxy::options.invalid "DIRECT";||--proxy bookworm|0|
a proxy for the archive'"'"'s host|mixed||Acquire::http::Proxy "http://proxy.invalid:3128"; Acquire::http::Proxy::options.invalid "http://near.invalid:3142";||--proxy bookworm|0|http://near.invalid:3142
another host'"'"'s proxy|mixed||Acquire::http::Proxy::first.invalid "http://near.invalid:3142";||--proxy bookworm|0|
https: its own proxy first|mixed||Acquire::http::Proxy "http://proxy.invalid:3128"; Acquire::https::Proxy "http://tls.invalid:3128";||--proxy trixie-security|0|http://tls.invalid:3128
https: http'"'"'s proxy else|mixed||Acquire::http::Proxy "http://proxy.invalid:3128";||--proxy trixie-security|0|http://proxy.invalid:3128
http: not https'"'"'s proxy|mixed||Acquire::https::Proxy "http://tls.invalid:3128";||--proxy bookworm|0|
the override'"'"'s host|mixed||Acquire::http::Proxy "http://proxy.invalid:3128"; Acquire::http::Proxy::override.invalid "DIRECT";|http://override.invalid/debian|--proxy bookworm|0|
proxy of no archive|ordered|none|Acquire::http::Proxy "http://proxy.invalid:3128";||--proxy trixie|1|run apt-get update
host|mixed||||--host http://mirror.invalid/debian|0|mirror.invalid
host without user, password or port|mixed||||--host http://user:secret@mirror.invalid:8080/debian|0|mirror.invalid
IPv6 host|mixed||||--host http://[2001:db8::1]:3142/debian|0|2001:db8::1
host of an address without one|mixed||||--host file:/srv/debian|1|no host
no arguments|mixed||||""|2|usage
an unknown option|mixed||||--list bookworm|2|usage
'
number=0
while IFS='|' read -r name fixture lists options override arguments status expected; do
    [ -n "$name" ] || continue
    number=$((number + 1))
    config=$(configure "case$number" "$fixture" "$lists" "$options")
    eval "set -- $arguments"
    got=$(APT_CONFIG=$config QUILLGATE_DEBIAN_ARCHIVE=$override sh "$helper" "$@" \
        2>"$work/stderr")
    got_status=$?
    if [ "$got_status" -eq 1 ] || [ "$got_status" -eq 2 ]; then
        said=$(cat "$work/stderr")
        ok=$([[ $said == *"$expected"* ]] && echo yes)
    else
        said=$got
        ok=$([ "$got" = "$expected" ] && [ ! -s "$work/stderr" ] && echo yes)
    fi
    if [ "$got_status" = "$status" ] && [ -n "$ok" ]; then
        passed=$((passed + 1))
        echo "ok: $name: debian-archive $arguments -> $status${said:+ $said}"
    else
        failed=$((failed + 1))
        echo "FAIL: $name: debian-archive $arguments exits $got_status and says '$said'" \
            "$(cat "$work/stderr"); expected $status and '$expected'"
    fi
done <<<"$cases"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
