#!/bin/sh
# Configures and builds a tree with the prefix /usr, and installs it into TREE/stage with
# DESTDIR: what a system install and the Debian package hold, built as it ships (static, musl).
# The install tests share it, so it first installs, as root, what they run that this machine
# lacks (scripts/install-deps): the build's tools, dpkg-dev (cpack's dpkg-shlibdeps) and file,
# mandoc (man_page), lintian, BusyBox (the scripts under its sh and applets), strace and
# systemd (systemd_unit), libcap2-bin (unprivileged), iproute2 and curl (every test), and for
# the Debian 13 tests mmdebstrap and slirp4netns. The cross compilers that install.release needs
# are scripts/release's own to install.
# The unit's folder is the default for the prefix, whatever a folder kept from before cached.
# Usage: build_usr_tree.sh SOURCE_DIR TREE
set -eu
source_dir=$1
tree=$2
if [ "$(id -u)" -eq 0 ]; then
    "$source_dir/scripts/install-deps" cmake make g++ musl-dev pkg-config dpkg-dev file mandoc \
        lintian busybox strace systemd libcap2-bin iproute2 curl python3 mmdebstrap slirp4netns
fi
cmake -S "$source_dir" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/host.cmake" \
    -DCMAKE_INSTALL_PREFIX=/usr -UQUILLGATE_SYSTEMD_UNITDIR >/dev/null
cmake --build "$tree" -j2 >/dev/null
rm -rf "$tree/stage"
DESTDIR="$tree/stage" cmake --install "$tree"
