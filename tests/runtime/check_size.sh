#!/bin/sh
# The binary fits where routers keep their programs: a flash of 8 to 16 MB holds every package
# uncompressed, so the stripped static daemon stays within LIMIT bytes.
# Usage: check_size.sh BINARY LIMIT
set -eu
size=$(stat -c %s "$1")
[ "$size" -le "$2" ] || { echo "FAIL: $1: $size bytes is over the limit of $2"; exit 1; }
echo "$1: $size bytes, $(($2 - size)) to spare (limit $2)"
