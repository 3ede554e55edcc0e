#!/usr/bin/env bash
# Where talox spends its instructions on one workload's scale-1 board.
#
#   bash bench/profile.sh WORKLOAD [TOP]
#
# Builds talox with optimisation and debug information (build-bench-prof/),
# runs it once under callgrind on a fresh copy of the board, checks the
# result, and prints the TOP (default 25) functions by instruction count.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

wl=${1:-}
top=${2:-25}
case $wl in
  fanout|masks|scan|aliases) ;;
  *) die "usage: bash bench/profile.sh {${ALL_WORKLOADS[*]}} [TOP]" ;;
esac
command -v valgrind >/dev/null || die "valgrind is needed (apt-get install valgrind)"
lock_work
build_talox "$REPO/build-bench-prof" RelWithDebInfo
gen_board "$wl" 1

gen=$WORK/gen/$wl-1
rm -rf "$RUN_ROOT"
mkdir -p "$(dirname "$RUN_ROOT")"
cp -a "$gen/board" "$RUN_ROOT"
out=$WORK/callgrind.$wl.out
echo "running talox under callgrind (this takes a while)"
(cd "$RUN_ROOT" && valgrind --tool=callgrind --callgrind-out-file="$out" \
   "$REPO/build-bench-prof/talox" "$gen/vorel.log" >"$WORK/profile.$wl.stdout" 2>"$WORK/profile.$wl.valgrind") \
  || { tail -20 "$WORK/profile.$wl.valgrind"; die "talox failed under callgrind"; }
python3 "$BENCH_HERE/check.py" "$gen" "$RUN_ROOT" --stdout "$WORK/profile.$wl.stdout"
echo
echo "callgrind profile of talox on $wl scale 1 ($out):"
(cd "$REPO" && callgrind_annotate --threshold=100 "$out") | awk -v top="$top" '
  /PROGRAM TOTALS/ { print "instructions in all: " $1; next }
  /file:function/ { listing = 1; getline; print "instructions  share    function"; next }
  listing && NF && shown < top { print; shown++ }'
