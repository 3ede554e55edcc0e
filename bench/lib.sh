# Shared by run.sh and profile.sh: where the boards live, building, and
# generating a board once per set of parameters.

BENCH_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(dirname "$BENCH_HERE")
# An area path holds the 247 characters its line has behind the key, so the
# boards live under a path short enough for that.
WORK=${TALOX_BENCH_DIR:-/tmp/talox-bench}
RUN_ROOT=$WORK/run/b
# The default set; more workloads that run only when named (long runs).
ALL_WORKLOADS=(fanout masks scan aliases)
MORE_WORKLOADS=(day daylong)
KNOWN_WORKLOADS=("${ALL_WORKLOADS[@]}" "${MORE_WORKLOADS[@]}")
# The scales a workload runs at when --scale is not given.
default_scales() {
  case $1 in
    day|daylong) echo 1 ;;
    *) echo 1,4 ;;
  esac
}
# is_workload NAME: true when NAME is a workload genboard.py knows.
is_workload() {
  case " ${KNOWN_WORKLOADS[*]} " in
    *" $1 "*) return 0 ;;
    *) return 1 ;;
  esac
}
# How talox.cfg names the board's files: absolute paths in the case on disk,
# or relative backslash paths in another case than on disk (genboard.py).
ALL_STYLES=(absolute dos)

die() { echo "bench: $*" >&2; exit 1; }

# build_talox BUILD_DIR BUILD_TYPE: configures and builds the talox target.
build_talox() {
  local dir=$1 type=$2
  echo "building talox ($type) in $dir"
  cmake -S "$REPO" -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DTALOX_BUILD_TESTS=OFF >"$WORK/cmake.log" 2>&1 \
    || { cat "$WORK/cmake.log"; die "cmake configure failed"; }
  cmake --build "$dir" --target talox -j "$(nproc)" >>"$WORK/cmake.log" 2>&1 \
    || { tail -40 "$WORK/cmake.log"; die "talox build failed"; }
  [ -x "$dir/talox" ] || die "no $dir/talox after the build"
}

build_helpers() {
  g++ -std=c++20 -O3 -Wall -Wextra -o "$WORK/baseline" "$BENCH_HERE/baseline.cpp" \
    || die "baseline build failed"
  g++ -std=c++20 -O2 -Wall -Wextra -o "$WORK/timerun" "$BENCH_HERE/timerun.cpp" \
    || die "timerun build failed"
}

# check_styles LIST: dies unless LIST is a comma-separated list of board styles.
check_styles() {
  local st
  IFS=, read -r -a style_list <<<"$1"
  [ ${#style_list[@]} -gt 0 ] || die "--style wants one of: ${ALL_STYLES[*]}"
  for st in "${style_list[@]}"; do
    case " ${ALL_STYLES[*]} " in
      *" $st "*) ;;
      *) die "unknown board style '$st' (styles: ${ALL_STYLES[*]})" ;;
    esac
  done
}

# gen_board WORKLOAD SCALE STYLE: generates $WORK/gen/WORKLOAD-SCALE-STYLE
# unless a board made by the same generator with the same arguments is there
# already.
gen_board() {
  local wl=$1 scale=$2 style=$3 dir=$WORK/gen/$1-$2-$3
  local key
  key=$( { sha256sum "$BENCH_HERE/genboard.py" | cut -d' ' -f1; echo "$wl $scale $style $RUN_ROOT"; } \
         | sha256sum | cut -d' ' -f1)
  if [ -f "$dir/.key" ] && [ "$(cat "$dir/.key")" = "$key" ]; then
    echo "board $wl-$scale-$style: reused ($dir)"
    return
  fi
  rm -rf "$dir"
  python3 "$BENCH_HERE/genboard.py" "$dir" --workload "$wl" --scale "$scale" --style "$style" --root "$RUN_ROOT" \
    || die "genboard failed for $wl scale $scale, $style board"
  echo "$key" >"$dir/.key"
}

# Every run uses the one scratch path the boards were generated for, so only
# one benchmark or profile may run at a time.
lock_work() {
  mkdir -p "$WORK"
  exec 9>"$WORK/.lock"
  flock -n 9 || die "another benchmark or profile is using $WORK"
}
