#!/usr/bin/env bash
# Where talox spends its instructions on one workload's scale-1 board.
#
#   bash bench/profile.sh WORKLOAD [TOP] [--style absolute|dos]
#
# Builds talox with optimisation and debug information (build-bench-prof/),
# runs it once under callgrind on a fresh copy of the workload's scale-1
# board of the style (default absolute), checks the result, and prints the
# TOP (default 25) functions by instruction count.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

usage="usage: bash bench/profile.sh {${KNOWN_WORKLOADS[*]}} [TOP] [--style $(IFS="|"; echo "${ALL_STYLES[*]}")]"
style=absolute
words=()
while [ $# -gt 0 ]; do
  case $1 in
    --style) [ $# -ge 2 ] || die "$usage"; style=$2; shift 2 ;;
    --style=*) style=${1#*=}; shift ;;
    *) words+=("$1"); shift ;;
  esac
done
wl=${words[0]:-}
top=${words[1]:-25}
is_workload "$wl" || die "$usage"
[ ${#words[@]} -le 2 ] && [[ $top =~ ^[1-9][0-9]*$ ]] || die "$usage"
check_styles "$style"
[ ${#style_list[@]} -eq 1 ] || die "profile.sh takes one style"
command -v valgrind >/dev/null || die "valgrind is needed (apt-get install valgrind)"
lock_work
build_talox "$REPO/build-bench-prof" RelWithDebInfo
gen_board "$wl" 1 "$style"

gen=$WORK/gen/$wl-1-$style
rm -rf "$RUN_ROOT"
mkdir -p "$(dirname "$RUN_ROOT")"
cp -a "$gen/board" "$RUN_ROOT"
out=$WORK/callgrind.$wl-$style.out
echo "running talox under callgrind (this takes a while)"
(cd "$RUN_ROOT" && valgrind --tool=callgrind --callgrind-out-file="$out" \
   "$REPO/build-bench-prof/talox" "$gen/vorel.log" >"$WORK/profile.$wl-$style.stdout" 2>"$WORK/profile.$wl-$style.valgrind") \
  || { tail -20 "$WORK/profile.$wl-$style.valgrind"; die "talox failed under callgrind"; }
python3 "$BENCH_HERE/check.py" "$gen" "$RUN_ROOT" --stdout "$WORK/profile.$wl-$style.stdout"
echo
echo "callgrind profile of talox on $wl scale 1, $style board ($out):"
(cd "$REPO" && callgrind_annotate --threshold=100 "$out") | awk -v top="$top" '
  /PROGRAM TOTALS/ { print "instructions in all: " $1; next }
  /file:function/ { listing = 1; getline; print "instructions  share    function"; next }
  listing && NF && shown < top { print; shown++ }'
