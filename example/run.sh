#!/usr/bin/env bash
# Builds TALOX if needed and runs it twice on a fresh copy of the example
# board: the first run counts the downloads in the log, the second finds
# nothing new. The repository's copy of the board stays as it is.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${TALOX_BUILD_DIR:-$top/build}
if [ ! -x "$build/talox" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j --target talox >/dev/null
fi
talox=${TALOX:-$build/talox}

board=$(mktemp -d "${TMPDIR:-/tmp}/talox-example.XXXXXX")
cp -a "$here/." "$board/"
rm -f "$board/run.sh"
cd "$board"

# The console speaks CR LF and marks report lines with the byte 0x04; show
# them as plain lines with a '*' for that mark.
show() { tr -d '\r' | tr '\004' '*'; }

echo "== First run: talox vorel.log (in $board)"
"$talox" vorel.log | show
echo
echo "== The lists afterwards"
for list in files/*/files.bbs; do echo "-- $list"; tr -d '\r' < "$list"; done
echo
echo "== Second run on the same log: nothing new to count"
"$talox" vorel.log | show
