#!/bin/bash
# The Depends field of the Debian package, on a machine without the file utility:
# - from the tree as it ships (a statically linked daemon), cpack makes the package with the
#   file utility out of reach, and the package depends on adduser alone (its postinst makes
#   the daemon's user);
# - from a tree linked dynamically (-DQUILLGATE_STATIC=OFF), the package depends on libc6 at
#   the version that dpkg-shlibdeps finds, and on adduser;
# - the decision (dist/deb/shlibdeps.cmake, run by cpack on the staged files) reads ELF programs
#   of every class and byte order right: static and static-pie ones need nothing, dynamically
#   linked ones do, for the host and for each target whose cross compiler is installed.
# Usage: deb_depends.sh BUILD_DIR SOURCE_DIR USR_TREE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
enter_namespaces "$@"
shift
source_dir=$2
usr_tree=$3

# Prints the Depends field of the package that cpack makes from the tree TREE.
depends_of() {
    rm -rf "$WORK/deb"
    cpack -G DEB --config "$1/CPackConfig.cmake" -B "$WORK/deb" >"$WORK/cpack.out" 2>&1 ||
        fail "cpack on $1: $(cat "$WORK/cpack.out")"
    dpkg-deb -f "$WORK"/deb/quillgate_*.deb Depends
}
has_interpreter() {
    readelf -lW "$1" | grep -q '^ *INTERP '
}

echo "== the tree as it ships, without the file utility"
! has_interpreter "$usr_tree/quillgate" || fail "the daemon as it ships is dynamically linked"
# Out of reach in this mount namespace only: a file that is not executable takes its place.
if file_path=$(command -v file); then
    : >"$WORK/no-file"
    mount --bind "$WORK/no-file" "$file_path"
    hash -r
fi
! file --version >/dev/null 2>&1 || fail "the file utility is still in reach"
depends=$(depends_of "$usr_tree")
[ "$depends" = adduser ] || fail "a static daemon's package depends on: $depends"
echo "ok: made without the file utility; Depends: $depends"
[ -z "${file_path:-}" ] || umount "$file_path"
hash -r

echo "== a tree linked dynamically"
cmake -S "$source_dir" -B "$WORK/dynamic" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DQUILLGATE_STATIC=OFF >"$WORK/cmake.out" 2>&1 ||
    fail "configure: $(cat "$WORK/cmake.out")"
cmake --build "$WORK/dynamic" -j2 >"$WORK/cmake.out" 2>&1 || fail "build: $(cat "$WORK/cmake.out")"
has_interpreter "$WORK/dynamic/quillgate" || fail "-DQUILLGATE_STATIC=OFF gave a static daemon"
depends=$(depends_of "$WORK/dynamic")
[[ $depends =~ ^(libc6\ \(\>=\ [0-9.]+\)),\ adduser$|^adduser,\ (libc6\ \(\>=\ [0-9.]+\))$ ]] ||
    fail "Depends: '$depends'"
echo "ok: Depends: $depends"

echo "== ELF programs of each target, as the staged files"
printf 'int main(void) { return 0; }\n' >"$WORK/main.c"
cat >"$WORK/decide.cmake" <<END
include("$source_dir/dist/deb/shlibdeps.cmake")
message("shlibdeps: \${CPACK_DEBIAN_PACKAGE_SHLIBDEPS}")
END
# compiler, its flags, and whether dpkg-shlibdeps is wanted.
cases=(
    "gcc -static OFF" "gcc -static-pie OFF" "gcc -pie ON"
    "aarch64-linux-gnu-gcc -static OFF" "aarch64-linux-gnu-gcc -pie ON"
    "arm-linux-gnueabihf-gcc -static OFF" "arm-linux-gnueabihf-gcc -pie ON"
    "mips-linux-gnu-gcc -static OFF" "mips-linux-gnu-gcc -pie ON"
    "mipsel-linux-gnu-gcc -static OFF" "mipsel-linux-gnu-gcc -pie ON"
)
for case in "${cases[@]}"; do
    read -r compiler flags wanted <<<"$case"
    if ! command -v "$compiler" >/dev/null; then
        echo "skipped: $compiler is not installed"
        continue
    fi
    staged=$WORK/staged/${compiler}${flags}
    mkdir -p "$staged/usr/sbin"
    "$compiler" "$flags" -o "$staged/usr/sbin/program" "$WORK/main.c" 2>"$WORK/cc.out" ||
        fail "$compiler $flags: $(cat "$WORK/cc.out")"
    cp "$source_dir/dist/quillgate.8" "$staged" # a file that is no program
    got=$(cmake -DCPACK_TEMPORARY_DIRECTORY="$staged" -P "$WORK/decide.cmake" 2>&1 |
        sed -n 's/^shlibdeps: //p')
    [ "$got" = "$wanted" ] || fail "$compiler $flags: shlibdeps '$got', not $wanted"
    echo "ok: $compiler $flags ($(readelf -h "$staged/usr/sbin/program" | awk -F': *' '
        /Class:/ { class = $2 } /Data:/ { sub(/.*, /, "", $2); data = $2 }
        END { print class ", " data }')): shlibdeps $got"
done
