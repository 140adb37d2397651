#!/bin/sh
# The daemon needs nothing at run time but the C library: no C++ runtime, no libgcc_s, no libm.
# A static binary shows nothing of what it took in, so three things are checked:
# - the binary itself: static (no interpreter), or needing only the C library;
# - its dynamically linked twin, built from the same objects (when there is one): only the C
#   library;
# - the objects: every symbol they need and do not define themselves is a C symbol, none of the
#   C++ library's (mangled) or of its runtime's (exceptions, unwinding).
# Usage: check_dependencies.sh BINARY TWIN|- OBJECT_OR_ARCHIVE...
set -eu
binary=$1
twin=$2
shift 2

# The C library (glibc's libc.so.6, musl's libc.so), and glibc's loader, which some CPUs' glibc
# asks for by name (MIPS: ld.so.1, for the stack protector's guard).
only_the_c_library() {
    needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    echo "$1 needs:" $needed
    [ -n "$needed" ] || { echo "FAIL: $1 needs not even the C library"; exit 1; }
    for library in $needed; do
        case $library in
        libc.so.6 | libc.so | ld.so.1 | ld-linux*.so.*) ;;
        *) echo "FAIL: $1 needs more than the C library: $library"; exit 1 ;;
        esac
    done
}

if readelf -lW "$binary" | grep -q 'Requesting program interpreter'; then
    only_the_c_library "$binary"
else
    readelf -dW "$binary" | grep -q NEEDED && { echo "FAIL: a static binary needs libraries"; exit 1; }
    echo "$binary: static"
fi
[ "$twin" = - ] || only_the_c_library "$twin"

defined=$(nm --defined-only "$@" 2>/dev/null | awk 'NF == 3 { print $3 }' | sort -u)
undefined=$(nm --undefined-only "$@" 2>/dev/null | awk '{ print $NF }' | grep -v ':$' | sort -u)
outside=$(printf '%s\n' "$undefined" | grep -vxF "$defined" || true)
cxx=$(printf '%s\n' "$outside" | grep -E '^(_Z|__cxa_|__gxx_|_Unwind_)' || true)
if [ -n "$cxx" ]; then
    echo "FAIL: the objects need the C++ library or its runtime:"
    printf '%s\n' "$cxx" | c++filt
    exit 1
fi
echo "ok: the objects need only C symbols:" $outside
