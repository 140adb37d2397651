#!/bin/sh
# The project's own objects reference no heap allocator, no exception machinery and no iostreams.
# Usage: check_no_allocation.sh OBJECT_OR_ARCHIVE...
set -eu
pattern='operator new|operator delete|\bmalloc\b|\bcalloc\b|\brealloc\b|\bstrdup\b|__cxa_allocate_exception|__cxa_throw|std::basic_ostream|std::ios_base'
found=$(nm -C --undefined-only "$@" | grep -E "$pattern" || true)
if [ -n "$found" ]; then
    echo "FAIL: allocation or C++ runtime references:"
    echo "$found"
    exit 1
fi
echo "ok: $# object files, no allocation references"
