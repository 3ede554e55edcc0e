#!/usr/bin/env bash
# Runs talox while other programs write: the mailer appending its log in
# small pieces (every count checked against a replay of each run's stretch of
# log, every saved offset at a line end), the board appending lines to a list
# that talox keeps rewriting (no line lost, doubled or split), and kills at
# random moments while the log grows (talox.ini always 8 bytes, old or new
# offset). Prints the figures of each part; exits non-zero on a failed check.
# Usage: scripts/concurrency_test.sh [log] [list] [kill] [--seed S] [--keep]
#        (all three parts unless named; see tests/robust/concurrency.py -h)
# TALOX=path runs that binary instead of build/talox (built when missing).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TALOX_BUILD_DIR:-$top/build}
if [ -z "${TALOX:-}" ]; then
  cmake -S "$top" -B "$build" >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 4)" --target talox >/dev/null
  TALOX=$build/talox
fi
exec python3 "$top/tests/robust/concurrency.py" "$TALOX" "$@"
