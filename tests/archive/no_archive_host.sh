#!/bin/bash
# No file of the tree (git ls-files) names a package archive's host: none of the hosts of this
# machine's apt sources or of apt's proxy, and no host of their domains or of the distribution's
# own domain (the domain of /etc/os-release's HOME_URL), where Debian's archives are. The one
# exception is the distribution's web site itself, HOME_URL's host, which serves documents and
# no packages (the copyright format, which the Debian package's copyright file names). Every host so named is printed with its file and line.
# Usage: no_archive_host.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
helper=$(dirname "$0")/../../scripts/debian-archive
git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 || {
    echo "SKIP: $source_dir is no git checkout, whose files git ls-files would list"
    exit 77
}

# One a line.
# shellcheck disable=SC2016 # apt-get's $(FIELD), not the shell's
hosts=$(apt-get indextargets --no-release-info --format '$(SITE)' | sort -u |
    while read -r site; do sh "$helper" --host "$site"; done)
[ -n "$hosts" ] || { echo "FAIL: apt's sources name no host"; exit 1; }
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
proxy=$(sh "$helper" --proxy "$suite" 2>/dev/null) || true
[ -z "$proxy" ] || hosts=$(printf '%s\n' "$hosts" "$(sh "$helper" --host "$proxy")")
hosts=$(sort -u <<<"$hosts")
website=$(. /etc/os-release && sh "$helper" --host "$HOME_URL")
# A host's domain: the host less its first name, where two names are left (archive.example.org:
# example.org).
domains=$(printf '%s\n' "$hosts" "$website" |
    awk -F. '{ if (NF > 2) sub(/^[^.]*\./, ""); print }' | sort -u)
echo "the hosts of apt's sources and proxy: ${hosts//$'\n'/ }"
echo "their domains and the distribution's: ${domains//$'\n'/ } (its web site $website allowed)"

# Every name with a dot in it in the files that git has, as FILE:LINE:NAME, then those of the
# hosts or domains above.
found=$({ git -C "$source_dir" grep -I -n -o -i -E '[a-z0-9-]+(\.[a-z0-9-]+)+' || true; } |
    awk -F: -v hosts="${hosts//$'\n'/ }" -v domains="${domains//$'\n'/ }" -v website="$website" '
    BEGIN {
        n = split(hosts, h, " "); for (i = 1; i <= n; i++) host[tolower(h[i])] = 1
        n = split(domains, d, " "); for (i = 1; i <= n; i++) domain[tolower(d[i])] = 1
    }
    {
        name = tolower($3)
        if (name == tolower(website)) next
        hit = name in host || name in domain
        for (rest = name; !hit && sub(/^[^.]*\./, "", rest);) hit = rest in domain
        if (hit) print
    }')
if [ -n "$found" ]; then
    echo "FAIL: the tree names package archives' hosts:"
    echo "$found"
    exit 1
fi
echo "ok: $(cd "$source_dir" && git ls-files | wc -l) files name none of them"
