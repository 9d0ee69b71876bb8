#!/usr/bin/env bash
# scale_bench.sh - how `dsmcc extract` grows with the carousel.
#
#   bash bench/scale_bench.sh [BUILD_DIR] [--quick] [--runs N] [--mb "1 16 64 256"]
#                             [--files "1000 10000 50000 100000"] [--cpus LIST|none]
#                             [--timeout SECONDS] [--keep DIR] [--no-instructions]
#
# Makes carousels with the writer (`dsmcc make`, one broadcast cycle each):
# by size, 1, 16, 64 and 256 MB of 1 MiB files (100 per folder); by count,
# 1k, 10k, 50k and 100k files of 1 KiB (100 per folder); the pair 8 x 1 MiB and
# 2,048 x 4 KiB (the same bytes in large and in small files); and the real
# captures of ../shared/streams that come with an expected listing. Each is
# extracted with `dsmcc extract` (cached reads, the tool's default), the
# output checked against the tree (or the listing), and timed against one
# `cksum` of the transport-stream file (one read plus a CRC of every byte).
#
# Prints a Markdown table: wall time (best of RUNS; a case whose first run
# takes over 20 s runs once), how much of the file was played (in passes;
# under 1 when done before its end), peak resident memory
# (/usr/bin/time %M), memory per carousel byte, how much of the file the
# same extract read through a pipe needed (standard input, played once, so
# everything must come in one pass) and whether its output is whole, and the
# instructions of the whole extract process (start-up
# included) under callgrind, per carousel byte and per file; then the
# growth exponents log(x2/x1)/log(n2/n1) of time and instructions from the
# first to the last file count and from 16 MB (or the smallest size) to the
# largest.
#
# BUILD_DIR (default build/default) must hold tools/dsmcc. --quick runs
# 1 and 16 MB and 1k and 10k files once. Timing is pinned with taskset to
# --cpus (default 0,1); `none` leaves it unpinned. Instructions need
# valgrind; --no-instructions leaves them out (callgrind takes about 50
# times as long as a run).
set -euo pipefail

build=build/default
runs=3
mbs="1 16 64 256"
counts="1000 10000 50000 100000"
cpus="0,1"
timeout=900
keep=""
pair=1
captures=1
instructions=1
while (($#)); do
    case $1 in
    --quick) runs=1 mbs="1 16" counts="1000 10000" ;;
    --runs) runs=$2 && shift ;;
    --mb) mbs=$2 && shift ;;
    --files) counts=$2 && shift ;;
    --cpus) cpus=$2 && shift ;;
    --timeout) timeout=$2 && shift ;;
    --keep) keep=$2 && shift ;;
    --no-pair) pair=0 ;;
    --no-captures) captures=0 ;;
    --no-instructions) instructions=0 ;;
    -h | --help) sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//' && exit 0 ;;
    -*) echo "unknown option $1" >&2 && exit 2 ;;
    *) build=$1 ;;
    esac
    shift
done

tool="$build/tools/dsmcc"
[[ -x "$tool" ]] || { echo "no $tool: build first (cmake --preset default && cmake --build build/default)" >&2; exit 2; }
tool=$(cd "$(dirname "$tool")" && pwd)/dsmcc
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 2; }
if ((instructions)) && ! command -v valgrind >/dev/null; then
    echo "no valgrind: instructions left out" >&2
    instructions=0
fi
streams="$(cd "$(dirname "$0")/.." && pwd)/../shared/streams"

if [[ -n "$keep" ]]; then
    mkdir -p "$keep"
    work=$(cd "$keep" && pwd)
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi

pin=()
if [[ "$cpus" != none ]] && command -v taskset >/dev/null; then pin=(taskset -c "$cpus"); fi

now() { date +%s.%N; }
# calc DECIMALS EXPR: EXPR by bc, printed with DECIMALS decimals.
calc() { printf "%.$1f" "$(echo "$2" | bc -l)"; }

# run_timed LOG CMD...: runs CMD under /usr/bin/time, its stderr to LOG;
# sets T (wall seconds), M (peak RSS, KiB) and RC.
run_timed() {
    local log=$1 t0 t1
    shift
    # extract refuses a folder that holds something: each run starts empty.
    if [[ -n "${CLEAN:-}" ]]; then rm -rf "$CLEAN"; fi
    t0=$(now)
    set +e
    "${pin[@]}" /usr/bin/time -f '%M' -o "$log.mem" "$@" >/dev/null 2>"$log"
    RC=$?
    set -e
    t1=$(now)
    T=$(echo "$t1 - $t0" | bc -l)
    M=$(tail -1 "$log.mem")
}

# best_of LOG CMD...: best time and the peak memory of that run, in BT, BM;
# the last run's stderr stays in LOG and its status in RC.
best_of() {
    local log=$1 i n=$runs
    shift
    BT="" BM=""
    for ((i = 0; i < n; i++)); do
        run_timed "$log" "$@"
        if [[ -z "$BT" ]] || (($(echo "$T < $BT" | bc -l))); then BT=$T BM=$M; fi
        if ((i == 0)) && (($(echo "$T > 20" | bc -l))); then n=1; fi
    done
}

# fill DIR COUNT SIZE: COUNT files of SIZE random bytes, 100 per folder.
fill() {
    local dir=$1 count=$2 size=$3 d left n
    rm -rf "$dir"
    mkdir -p "$dir"
    for ((d = 0, left = count; left > 0; d++, left -= 100)); do
        n=$((left < 100 ? left : 100))
        mkdir "$dir/d$d"
        head -c $((n * size)) /dev/urandom | split -b "$size" -d -a 2 - "$dir/d$d/f"
    done
}

bytes_of() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }

declare -A TIME STATUS INSTR
rows=()

# measure LABEL KEY TS CAROUSEL_BYTES CHECK: extract TS, check the output
# with CHECK OUT, time it and cksum, add a row.
measure() {
    local label=$1 key=$2 ts=$3 carousel=$4 check=$5
    local out="$work/out" log="$work/extract.log" status played passes ct
    rm -rf "$out"
    CLEAN=$out best_of "$log" "$tool" extract "$ts" -o "$out" -v --timeout "$timeout"
    local et=$BT em=$BM
    # How much of the file was played, in files: the tool stops reading once
    # everything is written, so a capture may need less than one pass.
    played=$(sed -n 's/^played \([0-9]*\) bytes.*/\1/p' "$log" | tail -1)
    passes=$(printf %.2f "$(echo "${played:-0} / $(stat -c %s "$ts")" | bc -l)")
    if ((RC != 0)); then
        status="FAIL: exit $RC, $(grep -c '^warning' "$log" || true) warnings"
    elif ! $check "$out"; then
        status="FAIL: output differs"
    else
        status=ok
    fi
    best_of "$work/cksum.log" cksum "$ts"
    ct=$BT
    # The same through a pipe: read once, so one pass must bring everything.
    local pipe pipePasses
    rm -rf "$out"
    set +e
    # (cat: standard input redirected from the file would be seekable.)
    cat "$ts" | "$tool" extract - -o "$out" -v --timeout "$timeout" --manifest "$work/pipe.txt" \
        >/dev/null 2>"$log"
    local prc=${PIPESTATUS[1]}
    set -e
    # A pipe is played once: the share of the file read before all was in.
    pipePasses=$(sed -n 's/^played \([0-9]*\) bytes.*/\1/p' "$log" | tail -1)
    pipePasses=$(calc 2 "${pipePasses:-0} / $(stat -c %s "$ts")")
    if ((prc != 0)); then
        pipe="FAIL: exit $prc"
    elif ! pipe_check "$check" "$out"; then
        pipe="FAIL: output differs"
    else
        pipe="$pipePasses, ok"
    fi
    # Instructions of the whole process (both threads, start-up included).
    local ir="" irByte="-" irFile="-"
    if ((instructions)); then
        rm -rf "$out"
        valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" \
            "$tool" extract "$ts" -o "$out" --timeout "$timeout" >/dev/null 2>"$work/cg.log" || true
        ir=$(sed -n 's/^summary: *//p; s/^totals: *//p' "$work/cg.out" | head -1)
        rm -f "$work/cg.out"
        if [[ -n "$ir" ]]; then
            INSTR[$key]=$ir
            irByte=$(calc 2 "$ir / $carousel")
            irFile=$(calc 0 "$ir / $FILES / 1000")k
        fi
    fi
    TIME[$key]=$et STATUS[$key]=$status
    local tsmb permb excess
    tsmb=$(calc 1 "$(stat -c %s "$ts") / 1000000")
    permb=$(calc 2 "$em * 1024 / $carousel")
    excess=$(calc 1 "($em * 1024 - $carousel) / 1000000")
    rows+=("| $label | $tsmb | $passes | $(calc 3 "$et") | $(calc 3 "$ct") | $(calc 1 "$et / $ct") | $(calc 1 "$em / 1024") | $permb | $excess | $status | $pipe | ${ir:--} | $irByte | $irFile |")
    echo "${rows[-1]}" >&2
}

tree_check() { diff -r -q "$TREE" "$1" >/dev/null; }
# pipe_check CHECK OUT: the piped extract's output (a listing is compared
# with the manifest that run wrote).
pipe_check() {
    if [[ $1 == tree_check ]]; then tree_check "$2"; else diff <(sort "$work/pipe.txt") <(sort "$LISTING") >/dev/null; fi
}
listing_check() {
    local got="$work/got.txt"
    rm -rf "$1.m"
    "$tool" extract "$CAPTURE" -o "$1.m" --manifest "$got" >/dev/null 2>&1 || return 1
    rm -rf "$1.m"
    diff <(sort "$got") <(sort "$LISTING") >/dev/null
}

case_tree() {
    local label=$1 key=$2 count=$3 size=$4
    TREE="$work/tree-$key"
    FILES=$count
    fill "$TREE" "$count" "$size"
    local ts="$work/$key.ts"
    "$tool" make "$TREE" -o "$ts" --repetitions 1 >/dev/null
    measure "$label" "$key" "$ts" "$(bytes_of "$TREE")" tree_check
    rm -rf "$TREE" "$ts" "$work/out"
}

echo "extract, cached reads; best of $runs; pinned: ${pin[*]:-no}; $(date -u +%F) $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || true)" >&2
for mb in $mbs; do case_tree "$mb MB (${mb} x 1 MiB)" "mb$mb" "$mb" 1048576; done
for n in $counts; do case_tree "$n x 1 KiB" "files$n" "$n" 1024; done
if ((pair)); then
    case_tree "8 x 1 MiB" pair-large 8 1048576
    case_tree "2,048 x 4 KiB" pair-small 2048 4096
fi
if ((captures)) && [[ -d "$streams" ]]; then
    for listing in "$streams"/*.files.txt; do
        [[ -e "$listing" ]] || continue
        CAPTURE=${listing%.files.txt}.ts LISTING=$listing
        FILES=$(awk -F'\t' '$2 ~ /^[0-9]+$/ { n++ } END { print n + 0 }' "$LISTING")
        [[ -e "$CAPTURE" ]] || continue
        measure "$(basename "$CAPTURE") (capture)" "$(basename "$CAPTURE" .ts)" "$CAPTURE" \
            "$(awk -F'\t' '$2 ~ /^[0-9]+$/ { s += $2 } END { print s + 0 }' "$LISTING")" listing_check
    done
fi

echo
echo "| carousel | TS MB | file played (passes) | extract s | cksum s | extract / cksum | peak MB | peak per carousel byte | peak - carousel MB | output | through a pipe: file read, output | instructions | per carousel byte | per file |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo

exponent() {
    local a=$1 b=$2 na=$3 nb=$4
    [[ -n "${TIME[$a]:-}" && -n "${TIME[$b]:-}" ]] || return 0
    printf 'time %s' "$(calc 2 "l(${TIME[$b]} / ${TIME[$a]}) / l($nb / $na)")"
    if [[ -n "${INSTR[$a]:-}" && -n "${INSTR[$b]:-}" ]]; then
        printf ', instructions %s' "$(calc 2 "l(${INSTR[$b]} / ${INSTR[$a]}) / l($nb / $na)")"
    fi
    if [[ ${STATUS[$a]} != ok || ${STATUS[$b]} != ok ]]; then echo " (an output failed: not a valid figure)"; else echo; fi
}
read -r -a c <<<"$counts"
read -r -a m <<<"$mbs"
if ((${#c[@]} > 1)); then
    echo "growth exponent, ${c[0]} to ${c[-1]} files: $(exponent "files${c[0]}" "files${c[-1]}" "${c[0]}" "${c[-1]}")"
fi
if ((${#m[@]} > 1)); then
    m0=${m[0]}
    for x in "${m[@]}"; do if ((x == 16 && x != m[-1])); then m0=16; fi; done
    if ((m0 != m[-1])); then
        echo "growth exponent, $m0 to ${m[-1]} MB: $(exponent "mb$m0" "mb${m[-1]}" "$m0" "${m[-1]}")"
    fi
fi
if [[ -n "${TIME[pair-large]:-}" ]]; then
    echo "2,048 x 4 KiB against 8 x 1 MiB: $(calc 2 "${TIME[pair-small]} / ${TIME[pair-large]}") x"
    if [[ -n "${INSTR[pair-large]:-}" && -n "${INSTR[pair-small]:-}" ]]; then
        echo "2,048 x 4 KiB against 8 x 1 MiB in instructions per byte: $(calc 2 "${INSTR[pair-small]} / ${INSTR[pair-large]}") x"
    fi
fi
