#!/bin/sh
# The binary needs nothing at run time but the C library: no C++ runtime, no libgcc_s, no libm.
# Usage: check_dependencies.sh BINARY
set -eu
binary=$1
if file -L "$binary" | grep -q 'statically linked'; then
    echo "static binary: no run-time dependencies"
    exit 0
fi
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed: $needed"
[ "$needed" = "libc.so.6" ] || { echo "FAIL: needs more than the C library"; exit 1; }
# ldd also shows what the C library itself brings: only the loader and the vDSO may come with it.
extra=$(ldd "$binary" | grep -v -E '^\s*(linux-vdso\.so|libc\.so\.6|/lib64/ld-linux)' || true)
[ -z "$extra" ] || { echo "FAIL: ldd lists more: $extra"; exit 1; }
echo "ok: only the C library"
