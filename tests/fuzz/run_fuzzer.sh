#!/bin/sh
# Runs a fuzz target for a bounded time from its committed seeds, in a scratch corpus, and prints
# what it reached. A crash leaves the input in the scratch folder and is printed with its path:
# commit it under regressions/ once the fault is fixed.
# Usage: run_fuzzer.sh TARGET SEED_DIR SECONDS
set -eu
target=$1 seeds=$2 seconds=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/corpus" "$scratch/crashes"
"$target" -max_total_time="$seconds" -max_len=2100 -timeout=5 -print_final_stats=1 \
    -artifact_prefix="$scratch/crashes/" "$scratch/corpus" "$seeds" 2>"$scratch/log" || {
    tail -n 60 "$scratch/log"
    for input in "$scratch"/crashes/*; do
        [ -e "$input" ] && { echo "input that failed: $input"; od -c "$input" | head -n 40; }
    done
    trap - EXIT
    exit 1
}
grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$scratch/log" || true
echo "corpus grew to $(find "$scratch/corpus" -type f | wc -l) inputs"
