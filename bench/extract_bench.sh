#!/usr/bin/env bash
# extract_bench.sh - times `dsmcc extract` of writer-made carousels (one
# broadcast cycle each, made by `dsmcc make`) with and without cached reads,
# against one plain read and one cksum of the same file. Best of N runs.
#
#   bash bench/extract_bench.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR defaults to build/default (it needs tools/dsmcc). Prints a
# Markdown table; every extract is checked against the tree it came from.
# With valgrind installed, each extract also runs once under callgrind: the
# instructions of the whole process (start-up included), per carousel byte
# (the bytes of the files).
set -euo pipefail

build=${1:-build/default}
runs=${2:-5}
tool="$build/tools/dsmcc"
[[ -x "$tool" ]] || { echo "no $tool: build first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

# best TIME of `runs` runs of a command (seconds, three decimals).
best() {
    local best="" t0 t1 t
    for ((i = 0; i < runs; i++)); do
        # extract refuses a folder that holds something: each run starts empty.
        rm -rf "$work/o1" "$work/o2"
        t0=$(now)
        "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
        t1=$(now)
        t=$(echo "$t1 - $t0" | bc -l)
        if [[ -z "$best" ]] || (($(echo "$t < $best" | bc -l))); then best=$t; fi
    done
    printf '%.3f' "$best"
}

# make_tree DIR COUNT SIZE: COUNT files of SIZE random bytes, 64 per folder.
make_tree() {
    local dir=$1 count=$2 size=$3
    for ((i = 0; i < count; i++)); do
        mkdir -p "$dir/d$((i / 64))"
        head -c "$size" /dev/urandom >"$dir/d$((i / 64))/f$i.bin"
    done
}

passes() {
    rm -rf "$work/o1" "$work/o2"
    "$tool" extract "$@" -v 2>&1 >/dev/null | sed -n 's/.*(\([0-9.]*\) pass.*/\1/p'
}

# instructions BYTES ARGS...: callgrind's count for `dsmcc extract ARGS`, and
# per byte; "-" without valgrind.
instructions() {
    local bytes=$1
    shift
    command -v valgrind >/dev/null || { echo "- | -"; return; }
    rm -rf "$work/cg"
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$tool" extract "$@" \
        -o "$work/cg" >/dev/null 2>&1 || { echo "failed | -"; return; }
    local ir
    ir=$(sed -n 's/^summary: *//p; s/^totals: *//p' "$work/cg.out" | head -1)
    printf '%s | %.2f' "$ir" "$(echo "$ir / $bytes" | bc -l)"
}

echo "| carousel | file | read | cksum | extract, cached reads | passes | instructions | per carousel byte | extract, fresh data only | passes | instructions | per carousel byte |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for shape in "8 1048576 8 x 1 MiB" "2048 4096 2,048 x 4 KiB"; do
    read -r count size label <<<"$shape"
    tree="$work/tree-$count"
    make_tree "$tree" "$count" "$size"
    ts="$work/c-$count.ts"
    "$tool" make "$tree" -o "$ts" --repetitions 1 >/dev/null
    out="$work/out"
    rm -rf "$out"
    "$tool" extract "$ts" -o "$out" >/dev/null
    diff -r "$tree" "$out" >/dev/null || { echo "extract differs from $tree" >&2; exit 1; }
    mb=$(echo "scale=1; $(stat -c %s "$ts") / 1000000" | bc -l)
    read_t=$(best cat "$ts")
    cksum_t=$(best cksum "$ts")
    cached_t=$(best "$tool" extract "$ts" -o "$work/o1")
    cached_p=$(passes "$ts" -o "$work/o1")
    fresh_t=$(best "$tool" extract "$ts" -o "$work/o2" --no-cached-reads)
    fresh_p=$(passes "$ts" -o "$work/o2" --no-cached-reads)
    carousel=$((count * size))
    cached_i=$(instructions "$carousel" "$ts")
    fresh_i=$(instructions "$carousel" "$ts" --no-cached-reads)
    echo "| $label | $mb MB | $read_t s | $cksum_t s | $cached_t s | $cached_p | $cached_i | $fresh_t s | $fresh_p | $fresh_i |"
done
