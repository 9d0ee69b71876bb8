#!/usr/bin/env bash
# Runs every libFuzzer target (or the ones named) for a bounded time.
#
#     scripts/fuzz.sh [-t SECONDS] [-w WORKERS] [-b BUILD_DIR] [-s SANITIZERS]
#                     [-c CORPUS_DIR] [--no-build] [TARGET...]
#
#   -t SECONDS    time per target (default 60); each worker runs this long
#   -w WORKERS    libFuzzer processes per target (default 1; keep to the cores
#                 you may use)
#   -b BUILD_DIR  build tree of the fuzz preset (default build/fuzz, or
#                 build/fuzz-SANITIZERS with -s)
#   -s SANITIZERS the preset's sanitizers replaced, e.g. "undefined": two to
#                 three times the inputs per second of the library target
#                 (AddressSanitizer's allocator and its stack traces), to
#                 run beside an AddressSanitizer run that shares its corpus
#                 through -c and replays all it finds
#   -c CORPUS_DIR work corpora, one folder per target (default
#                 BUILD_DIR/fuzz/work)
#   --no-build    use the targets as built
#   TARGET        biop dc_sections pmt url library ts_demux (default: all)
#
# Needs clang and its libFuzzer runtime; where either is missing it says so
# and exits 0 without fuzzing (the corpus replays of every test build still
# run the seeds). Builds the `fuzz` preset unless told not to, then fuzzes
# each target from its generated seeds (<build>/fuzz/corpus/<target>), the
# committed corpus (fuzz/corpus/<target>) and the reproducers
# (fuzz/regressions/<target>), into a work corpus kept between runs
# (CORPUS_DIR/<target>). Anything found (crash, leak, timeout, out of
# memory) lands in <build>/fuzz/findings/<target>/ and makes the script exit
# 1 once every target has run. A line per target and run (executions,
# executions per second, outcome) is appended to <build>/fuzz/runs.log and
# the run's table printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=60
workers=1
build=
sanitizers=
corpora=
do_build=1
targets=()
all_targets=(biop dc_sections pmt url library ts_demux)

while [ $# -gt 0 ]; do
  case "$1" in
    -t) seconds=$2; shift 2 ;;
    -w) workers=$2; shift 2 ;;
    -b) build=$2; shift 2 ;;
    -s) sanitizers=$2; shift 2 ;;
    -c) corpora=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
[ -n "$build" ] || build=build/fuzz${sanitizers:+-${sanitizers//,/-}}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
[ -n "$corpora" ] || corpora="$build/fuzz/work"
case "$corpora" in /*) ;; *) corpora="$root/$corpora" ;; esac
case "$seconds$workers" in *[!0-9]*) echo "fuzz.sh: -t and -w take whole numbers" >&2; exit 2 ;; esac
for t in "${targets[@]}"; do
  case " ${all_targets[*]} " in *" $t "*) ;; *) echo "fuzz.sh: no target $t" >&2; exit 2 ;; esac
done

# Is there a clang that links libFuzzer?
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
cat > "$probe/p.cpp" <<'EOF'
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
EOF
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ not found: fuzzing skipped"
  exit 0
fi
if ! clang++ -fsanitize=fuzzer,address "$probe/p.cpp" -o "$probe/p" 2>/dev/null ||
   ! "$probe/p" -runs=1 >/dev/null 2>&1; then
  echo "fuzz.sh: clang's libFuzzer runtime is missing or cannot run here: fuzzing skipped"
  exit 0
fi

if [ "$do_build" = 1 ]; then
  cmake --preset fuzz -B "$build" ${sanitizers:+-DDSMCC_SANITIZE=$sanitizers} >/dev/null
  cmake --build "$build" -j "$(nproc)"
fi

# Longest input per target: room for a carousel of a few modules (library,
# dc_sections), a few hundred packets (ts_demux), a message (biop), a table
# (pmt) or a URL. Seeds above it still run whole once; mutations stay below.
max_len() {
  case "$1" in
    library|dc_sections) echo 32768 ;;
    ts_demux) echo 65536 ;;
    biop) echo 8192 ;;
    pmt) echo 4096 ;;
    url) echo 1024 ;;
  esac
}

fuzzdir="$build/fuzz"
status=0
summary=()
for t in "${targets[@]}"; do
  exe="$fuzzdir/${t}_fuzzer"
  if [ ! -x "$exe" ]; then
    echo "fuzz.sh: $exe not built (configure with the fuzz preset)" >&2
    exit 2
  fi
  work="$corpora/$t"
  findings="$fuzzdir/findings/$t"
  logs="$fuzzdir/logs/$t"
  mkdir -p "$work" "$findings" "$logs"
  rm -f "$logs"/fuzz-*.log
  seeds=()
  for d in "$fuzzdir/corpus/$t" "$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t"; do
    [ -d "$d" ] && seeds+=("$d")
  done
  before=$(find "$findings" -type f | wc -l)
  echo "fuzz.sh: $t for ${seconds}s with $workers worker(s)"
  # -close_fd_mask=1: the carousel layer prints one diagnostic line to
  # standard output per unresolved request. Out-of-memory and time-outs are
  # findings too: nothing the broadcast sends may take the box's memory or
  # stall it.
  (cd "$logs" && "$exe" -jobs="$workers" -workers="$workers" -max_total_time="$seconds" \
      -max_len="$(max_len "$t")" -reload=10 -timeout=25 -rss_limit_mb=2560 -close_fd_mask=1 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$work" "${seeds[@]}" \
      >/dev/null 2>&1) || true
  runs=0
  for log in "$logs"/fuzz-*.log; do
    [ -f "$log" ] || continue
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    runs=$(( runs + ${n:-0} ))
  done
  after=$(find "$findings" -type f | wc -l)
  found=$(( after - before ))
  rate=$(( runs / (seconds > 0 ? seconds : 1) ))
  if [ "$found" -gt 0 ] || grep -qs -e '^==[0-9]*==ERROR' -e 'ERROR: libFuzzer' "$logs"/fuzz-*.log; then
    outcome="FOUND $found input(s) in $findings (logs: $logs)"
    status=1
  else
    outcome="nothing found"
  fi
  line=$(printf '%-12s %6ss x%-2s %12s runs %8s/s per worker  %s' "$t" "$seconds" "$workers" "$runs" \
         "$(( rate / (workers > 0 ? workers : 1) ))" "$outcome")
  summary+=("$line")
  echo "$(date -u +%Y-%m-%dT%H:%MZ) $(git rev-parse --short HEAD 2>/dev/null || echo -)" \
       "${sanitizers:-address,undefined} $line" >> "$fuzzdir/runs.log"
done

echo
echo "fuzz.sh: target, time x workers, executions, executions per second and worker, outcome"
printf '%s\n' "${summary[@]}"
exit $status
