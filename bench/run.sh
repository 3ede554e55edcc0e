#!/usr/bin/env bash
# Times talox against the baseline program on generated boards.
#
#   bash bench/run.sh [WORKLOAD...] [--scale 1,4] [--style absolute,dos] [--reps 3]
#                     [--talox BIN] [--old BIN]
#
# Workloads: fanout masks scan aliases (the default set), and day and daylong,
# which run only when named; scales: 1,4 unless --scale says, day and daylong
# 1 only. Board styles: absolute (talox.cfg names absolute paths) and dos
# (relative backslash paths in another case than on disk), default both.
# Builds talox (Release, in build-bench/) unless --talox names a binary,
# builds the baseline, generates each board once per workload, scale and
# style (kept under $TALOX_BENCH_DIR, default /tmp/talox-bench, and reused
# while the generator is unchanged), then runs both programs interleaved on
# fresh copies of the board, checks every result, and prints medians and
# ratios of time, bytes written and peak memory. --old BIN also times an
# earlier talox side by side and prints new/old ratios. Results go to
# bench/results/.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
shown="bash bench/run.sh${*:+ $*}"

workloads=()
scales=
styles=absolute,dos
reps=3
talox=
old=
while [ $# -gt 0 ]; do
  case $1 in
    --scale) scales=$2; shift 2 ;;
    --scale=*) scales=${1#*=}; shift ;;
    --style) styles=$2; shift 2 ;;
    --style=*) styles=${1#*=}; shift ;;
    --reps) reps=$2; shift 2 ;;
    --reps=*) reps=${1#*=}; shift ;;
    --talox) talox=$2; shift 2 ;;
    --talox=*) talox=${1#*=}; shift ;;
    --old) old=$2; shift 2 ;;
    --old=*) old=${1#*=}; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    -*) die "unknown argument '$1'" ;;
    *) is_workload "$1" || die "unknown argument '$1' (workloads: ${KNOWN_WORKLOADS[*]})"
       workloads+=("$1"); shift ;;
  esac
done
[ ${#workloads[@]} -gt 0 ] || workloads=("${ALL_WORKLOADS[@]}")
[[ $reps =~ ^[1-9][0-9]*$ ]] || die "--reps wants a positive number"
check_styles "$styles"

lock_work
command -v python3 >/dev/null || die "python3 is needed"
command -v g++ >/dev/null || die "g++ is needed"
if ! command -v gnuplot >/dev/null; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "installing gnuplot-nox for the plot"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q gnuplot-nox >"$WORK/apt.log" 2>&1 \
      || echo "gnuplot-nox could not be installed; the plot is skipped"
  else
    echo "gnuplot not found; the plot is skipped (apt-get install gnuplot-nox)"
  fi
fi

if [ -z "$talox" ]; then
  build_talox "$REPO/build-bench" Release
  talox=$REPO/build-bench/talox
fi
[ -x "$talox" ] || die "talox binary '$talox' not found"
talox=$(cd "$(dirname "$talox")" && pwd)/$(basename "$talox")
if [ -n "$old" ]; then
  [ -x "$old" ] || die "old talox binary '$old' not found"
  old=$(cd "$(dirname "$old")" && pwd)/$(basename "$old")
fi
build_helpers
# Time copies, so that a build during the run does not change what is timed.
mkdir -p "$WORK/bin"
cp "$talox" "$WORK/bin/talox"
echo "talox: $talox ($(sha256sum "$talox" | cut -c1-12))"
talox=$WORK/bin/talox
if [ -n "$old" ]; then
  cp "$old" "$WORK/bin/talox-old"
  echo "talox-old: $old ($(sha256sum "$old" | cut -c1-12))"
  old=$WORK/bin/talox-old
fi

cases=()
for wl in "${workloads[@]}"; do
  IFS=, read -r -a scale_list <<<"${scales:-$(default_scales "$wl")}"
  for s in "${scale_list[@]}"; do
    [[ $s =~ ^[1-9][0-9]*$ ]] || die "bad scale '$s'"
    for st in "${style_list[@]}"; do
      gen_board "$wl" "$s" "$st"
      cases+=("$wl:$s:$st")
    done
  done
done

python3 "$BENCH_HERE/runbench.py" --work "$WORK" --talox "$talox" --baseline "$WORK/baseline" \
  --timerun "$WORK/timerun" ${old:+--old "$old"} --reps "$reps" --out "$BENCH_HERE/results" --command "$shown" "${cases[@]}"
