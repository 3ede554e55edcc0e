#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/, runs each target once over the
# kept crash inputs in fuzz/regressions/<target>/, then fuzzes every target
# for a bounded time, as many at once as there are cores (on a machine with
# fewer cores than targets the round takes a multiple of that time). Prints
# the executions per target
# (in all and per second) and every crash; exits non-zero when any target
# crashed. First it checks the file system in memory, on which the log, path
# and text targets run, against the kernel's (fuzz/memfs_check.cpp).
#
# Usage: scripts/fuzz.sh [seconds-per-target]     (default 60)
#        FUZZ_SPARE_CORES=0 scripts/fuzz.sh       (one process per target)
# The corpus that grows lives in build-fuzz/corpus/<target>/ (seeded from
# fuzz/corpus/<target>/), crash inputs go to build-fuzz/crashes/<target>/.
# To replay one input by hand: build-fuzz/fuzz/<target>_fuzz "$PWD/<input>"
# (absolute paths: every target works in a private directory of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
case "$seconds" in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [seconds-per-target]" >&2; exit 2 ;;
esac
targets=(config alias log descfile text path)

# libFuzzer comes with clang's runtime libraries. Nothing is installed here
# (.ci/run installs what CI needs): without them this says what is missing
# and fails.
probe() {
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null >/dev/null 2>&1
}
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ not found; install clang and libclang-rt-14-dev (Debian), or run .ci/run" >&2
  exit 2
fi
if ! probe; then
  echo "fuzz.sh: clang++ cannot link a libFuzzer target with AddressSanitizer and" >&2
  echo "UndefinedBehaviorSanitizer; install clang's runtime libraries (libclang-rt-14-dev on Debian)" >&2
  exit 2
fi

jobs=$(nproc 2>/dev/null || echo 4)
[ "$jobs" -le 6 ] || jobs=6
mkdir -p build-fuzz
if ! { CC=clang CXX=clang++ cmake -S . -B build-fuzz -DTALOX_FUZZ=ON -DTALOX_BUILD_TESTS=OFF &&
       cmake --build build-fuzz -j "$jobs"; } >build-fuzz/build.log 2>&1; then
  tail -40 build-fuzz/build.log >&2
  echo "building the fuzz targets failed (build-fuzz/build.log)" >&2
  exit 2
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The targets work in private directories under TMPDIR; a fast one if there is.
scratch=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/talox-fuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

# The log, path and text targets run on a file system in memory; it must
# still behave as the kernel's does.
if ! build-fuzz/fuzz/memfs_check 2>"$root/build-fuzz/memfs-check.log"; then
  cat "$root/build-fuzz/memfs-check.log" >&2
  exit 1
fi

# The interesting part of a target's log: each failed property with the steps
# it lists, each sanitizer report with its stack, and where the input went.
report() {
  awk '
    /property failed|runtime error|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer/ { show = 1 }
    /^==[0-9]+== ERROR: libFuzzer: deadly signal/ { show = 0 }
    /^Running: |Test unit written to/ { print; next }
    show && shown < 80 { print; shown++ }
    /^SUMMARY: / { show = 0 }
  ' "$1"
}

failed=0
declare -A regressionResult
for t in "${targets[@]}"; do
  dir=$root/fuzz/regressions/$t
  inputs=()
  if [ -d "$dir" ]; then
    while IFS= read -r -d '' f; do inputs+=("$f"); done < <(find "$dir" -type f -print0 | sort -z)
  fi
  if [ ${#inputs[@]} -eq 0 ]; then
    regressionResult[$t]="none kept"
    continue
  fi
  log=$root/build-fuzz/$t-regressions.log
  : >"$log"
  bad=0
  # One process per input, so that one failing input does not hide the next.
  for f in "${inputs[@]}"; do
    "build-fuzz/fuzz/${t}_fuzz" "$f" >>"$log" 2>&1 || bad=$((bad + 1))
  done
  if [ $bad -eq 0 ]; then
    regressionResult[$t]="${#inputs[@]} passed"
  else
    regressionResult[$t]="$bad of ${#inputs[@]} FAILED"
    failed=1
    echo "== $t: kept regression inputs fail (build-fuzz/$t-regressions.log):"
    report "$log"
  fi
done

# The configuration target gets room for more than 800 area lines.
maxLen() {
  case "$1" in
    config) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

# Processes per target. One process of the log or the path target makes the
# fewest executions a second: their inputs are dominated by the program's own
# work (a log rewrites up to 100 lists, a path input asks some 300 paths),
# which the sanitizers and the fuzzer's tracing of comparisons make several
# times slower. On a machine with cores to spare they get more processes,
# which share one corpus: each takes in what the others find. FUZZ_SPARE_CORES
# sets how many cores beyond one per target may be spent so (0: one process
# for every target).
cores=$(nproc 2>/dev/null || echo 1)
spare=${FUZZ_SPARE_CORES:-$((cores - ${#targets[@]}))}
case "$spare" in
  '' | *[!0-9-]*) echo "fuzz.sh: FUZZ_SPARE_CORES must be a number" >&2; exit 2 ;;
esac
declare -A processes
for t in "${targets[@]}"; do processes[$t]=1; done
for want in log:4 path:3; do
  t=${want%:*}
  extra=$((${want#*:} - 1))
  [ "$extra" -le "$spare" ] || extra=$((spare > 0 ? spare : 0))
  processes[$t]=$((1 + extra))
  spare=$((spare - extra))
done

logOf() {  # target, process number
  if [ "$2" = 1 ]; then echo "$root/build-fuzz/$1-fuzz.log"; else echo "$root/build-fuzz/$1-fuzz.$2.log"; fi
}

# The targets run side by side, as many processes at a time as there are
# cores, each target's processes together: a process shares its core with
# no other, so that each target's rate is its own also on a small machine
# (where the round then takes a multiple of the time given).
pids=()
owners=()
declare -A status
for t in "${targets[@]}"; do status[$t]=0; done
waited=0
waitForAll() {
  for ((i = waited; i < ${#pids[@]}; i++)); do
    if wait "${pids[$i]}"; then :; else status[${owners[$i]}]=$?; fi
  done
  waited=${#pids[@]}
}
for t in "${targets[@]}"; do
  if [ $(( ${#pids[@]} - waited + processes[$t] )) -gt "$cores" ] && [ ${#pids[@]} -gt "$waited" ]; then
    waitForAll
  fi
  corpus=$root/build-fuzz/corpus/$t
  crashes=$root/build-fuzz/crashes/$t
  mkdir -p "$corpus" "$crashes"
  rm -f "$root/build-fuzz/$t"-fuzz.*.log
  for ((p = 1; p <= processes[$t]; p++)); do
    "build-fuzz/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=60 -max_len="$(maxLen "$t")" \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$root/fuzz/corpus/$t" \
      >"$(logOf "$t" "$p")" 2>&1 &
    pids+=($!)
    owners+=("$t")
  done
done
waitForAll

# exec/s is the target's, all its processes together; "one process" is what
# its first process made alone.
printf '\n%-10s %14s %8s %10s %10s %12s  %-22s %s\n' target executions seconds exec/s processes 'one process' regressions result
for t in "${targets[@]}"; do
  runs=0
  took=0
  single='?'
  for ((p = 1; p <= processes[$t]; p++)); do
    log=$(logOf "$t" "$p")
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    s=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
    runs=$((runs + ${n:-0}))
    [ "${s:-0}" -le "$took" ] || took=$s
    if [ "$p" = 1 ] && [ "${s:-0}" -gt 0 ]; then single=$((${n:-0} / s)); fi
  done
  rate='?'
  [ "$took" -eq 0 ] || rate=$((runs / took))
  if [ "${status[$t]}" = 0 ]; then
    result=ok
  else
    result="CRASH (exit ${status[$t]})"
    failed=1
  fi
  printf '%-10s %14s %8s %10s %10s %12s  %-22s %s\n' "$t" "$runs" "$took" "$rate" "${processes[$t]}" "$single" \
    "${regressionResult[$t]}" "$result"
done
for t in "${targets[@]}"; do
  [ "${status[$t]}" = 0 ] && continue
  for ((p = 1; p <= processes[$t]; p++)); do
    log=$(logOf "$t" "$p")
    grep -q 'property failed\|ERROR: \|deadly signal\|Test unit written' "$log" || continue
    echo
    echo "== $t crashed (${log#"$root/"}):"
    report "$log"
  done
done
exit $failed
