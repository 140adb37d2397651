#!/bin/sh
# Configures and builds a tree with the prefix /usr, and installs it into TREE/stage with
# DESTDIR: what a system install and the Debian package hold, built as it ships (static, musl). The install tests share it.
# The unit's folder is the default for the prefix, whatever a folder kept from before cached.
# Usage: build_usr_tree.sh SOURCE_DIR TREE
set -eu
source_dir=$1
tree=$2
cmake -S "$source_dir" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/host.cmake" \
    -DCMAKE_INSTALL_PREFIX=/usr -UQUILLGATE_SYSTEMD_UNITDIR >/dev/null
cmake --build "$tree" -j2 >/dev/null
rm -rf "$tree/stage"
DESTDIR="$tree/stage" cmake --install "$tree"
