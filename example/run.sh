#!/usr/bin/env bash
# Builds TALOX if needed and runs it twice on a fresh copy of the example
# board: the first run counts the downloads in the log, the second finds
# nothing new. The repository's copy of the board stays as it is, and the
# copy is removed at the end.
#
#   bash example/run.sh [-k|--keep]
#
# -k, --keep (or TALOX_KEEP=1): keep the board copy and say where it is.
# TALOX_BUILD_DIR: the build directory (build/ beside example/);
# TALOX: the talox to run (the one in the build directory).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
keep=${TALOX_KEEP:-0}
for arg in "$@"; do
  case $arg in
    -k|--keep) keep=1 ;;
    -h|--help) sed -n '2,12s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument '$arg' (try --help)" >&2; exit 2 ;;
  esac
done
build=${TALOX_BUILD_DIR:-$top/build}
talox=${TALOX:-$build/talox}

if [ -z "${TALOX:-}" ] && [ ! -x "$build/talox" ]; then
  bash "$top/scripts/deps.sh"
  echo "== Building talox in $build (once; this takes a few seconds)"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j --target talox >/dev/null
  echo "== Built $talox"
  echo
fi

board=$(mktemp -d "${TMPDIR:-/tmp}/talox-example.XXXXXX")
if [ "$keep" = 1 ]; then
  trap 'echo; echo "== The board copy is kept in $board"' EXIT
else
  trap 'rm -rf "$board"' EXIT
fi
# The board: everything in example/ but this script and the examples for a
# real board.
cp -a "$here/." "$board/"
rm -rf "$board/run.sh" "$board/setup"
cd "$board"

# The console speaks CR LF and marks report lines with the byte 0x04; show
# them as plain lines with a '*' for that mark.
show() { tr -d '\r' | tr '\004' '*'; }

echo "== First run: talox vorel.log (in a copy of the board, $board)"
"$talox" vorel.log | show
echo
echo "== The lists afterwards"
for list in files/*/files.bbs; do echo "-- $list"; tr -d '\r' < "$list"; done
echo
echo "== Second run on the same log: nothing new to count"
"$talox" vorel.log | show
