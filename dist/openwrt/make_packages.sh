#!/bin/sh
# Makes OpenWrt's packages of one build into OUT: for each line of the table "architectures"
# (beside this script) that names the build, an .ipk for OpenWrt 24.10's opkg and an .apk for
# 25.12's apk, each where the table says the release has the name:
#
#   quillgate_VERSION-rREVISION_ARCH.ipk            the name OpenWrt gives an .ipk
#   quillgate-VERSION-rREVISION-openwrt-ARCH.apk    apk's NAME-VERSION, with the architecture
#
# TREE is a build folder of the target, configured with -DQUILLGATE_INIT_SYSTEM=procd and
# -DCMAKE_INSTALL_PREFIX=/usr and built; REVISION (1 unless given) is the package's release,
# OpenWrt's PKG_RELEASE, which a package that changes without a new version raises. The packages
# hold what TREE installs for a router: the daemon, its start helper, the procd service script
# and /etc/config/quillgate, which is a configuration file (opkg's conffiles; for apk, the lists
# of /lib/apk/packages that OpenWrt's base-files read) that upgrades and sysupgrade keep once it
# is changed. Each package makes the user quillgate, with no login, as OpenWrt's packages make
# theirs: its Require-User, which default_postinst reads from opkg's record of the package, and
# for apk the same line in /lib/apk/packages/quillgate.rusers, which add_group_and_user reads.
# The maintainer scripts are OpenWrt's own, as include/package-pack.mk writes them.
#
# The .apk is apk's v2 format, which apk 3.0 installs (with --allow-untrusted, since nothing is
# signed), made by dist/apk/make_apk.py as Alpine's packages are: one packer for both.
# Every file time is SOURCE_DATE_EPOCH, which must be set: the same sources give the same bytes.
# Usage: make_packages.sh TREE OUT [REVISION]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tree=$1
out=$2
revision=${3:-1}
[ -n "${SOURCE_DATE_EPOCH:-}" ] || {
    echo "make_packages.sh: SOURCE_DATE_EPOCH is not set" >&2
    exit 1
}
setting() {
    sed -n "s/^$1=//p" "$tree/dist/openwrt/package"
}
[ -f "$tree/dist/openwrt/package" ] || {
    echo "make_packages.sh: $tree is not configured with -DQUILLGATE_INIT_SYSTEM=procd" >&2
    exit 1
}
version=$(setting version)-r$revision
build=$(setting build)
maintainer=$(setting maintainer)
summary=$(setting summary)
url=$(setting url)
description="$summary
A tiny daemon for routers that serve over HTTPS: it answers every client on
TCP port 80 with a permanent redirect (301) to the same host and path over
HTTPS. procd runs it as the user quillgate, which the package makes, holding
only CAP_NET_BIND_SERVICE; the HTTPS port is https_port in
/etc/config/quillgate."
user=quillgate:quillgate
conffile=/etc/config/quillgate

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
DESTDIR=$work/installed cmake --install "$tree" >/dev/null
# What a router takes of the install: no systemd unit, man page or documentation.
for path in /usr/sbin/quillgate /usr/libexec/quillgate/run-unprivileged /etc/init.d/quillgate \
    "$conffile"; do
    mkdir -p "$work/ipk${path%/*}"
    cp -p "$work/installed$path" "$work/ipk$path"
done
head -n 1 "$work/ipk/etc/init.d/quillgate" | grep -qx '#!/bin/sh /etc/rc.common' || {
    echo "make_packages.sh: $tree installs no procd service script" >&2
    exit 1
}

# For apk, the lists that OpenWrt's packages keep in /lib/apk/packages, as package-pack.mk makes
# them: the users to make; every file and link of the package, this list left out; the
# configuration files, and each with its SHA-256 as installed (sysupgrade keeps those whose
# checksum has changed).
cp -a "$work/ipk" "$work/apk"
lists=$work/apk/lib/apk/packages
mkdir -p "$lists"
echo "$user" >"$lists/quillgate.rusers"
(cd "$work/apk" && find . \( -type f -o -type l \) | sed 's/^\.//' | LC_ALL=C sort) \
    >"$work/list"
mv "$work/list" "$lists/quillgate.list"
echo "$conffile" >"$lists/quillgate.conffiles"
echo "$conffile $(sha256sum <"$work/apk$conffile" | cut -d' ' -f1)" \
    >"$lists/quillgate.conffiles_static"
# apk's post-upgrade is the post-install with PKG_UPGRADE=1 first, as package-pack.mk has it.
{
    echo '#!/bin/sh'
    echo 'export PKG_UPGRADE=1'
    sed '1d' "$here/post-install"
} >"$work/post-upgrade"

while read -r arch in_24_10 in_25_12 for_build _; do
    case $arch in '#'* | '') continue ;; esac
    [ "$for_build" = "$build" ] || continue
    if [ "$in_24_10" = yes ]; then
        python3 -B "$here/make_ipk.py" --script "postinst=$here/postinst" \
            --script "prerm=$here/prerm" --script "postrm=$here/postrm" --conffile "$conffile" \
            "$work/ipk" "$out/quillgate_${version}_$arch.ipk" Package=quillgate "Version=$version" \
            SourceName=quillgate License=ISC LicenseFiles=LICENSE Section=net \
            "Require-User=$user" "SourceDateEpoch=$SOURCE_DATE_EPOCH" "URL=$url" \
            "Maintainer=$maintainer" "Architecture=$arch" "Description=$description"
    fi
    if [ "$in_25_12" = yes ]; then
        # OpenWrt's busybox gives /bin/sh, which the scripts need: it provides no "/bin/sh".
        python3 -B "$here/../apk/make_apk.py" --script ".post-install=$here/post-install" \
            --script ".post-upgrade=$work/post-upgrade" \
            --script ".pre-deinstall=$here/pre-deinstall" "$work/apk" \
            "$out/quillgate-$version-openwrt-$arch.apk" pkgname=quillgate "pkgver=$version" \
            "pkgdesc=$summary" "url=$url" "arch=$arch" license=ISC \
            "maintainer=$maintainer" depend=busybox
    fi
done <"$here/architectures"
