#!/usr/bin/env bash
# Kills talox with SIGKILL at random moments of its run, [kills] times (200
# unless given), on a board of 300 areas with long lists and many sent
# requests, and checks the board after every kill: each list exists and is a
# complete version of itself (only counter digits differ), talox.ini is never
# empty or short once it held an offset, and a last undisturbed run completes.
# Prints the number of kills survived; exits non-zero on any failed check.
# Usage: scripts/crash_test.sh [kills] [--areas N] [--lines N] [--seed S] [--keep]
# TALOX=path runs that binary instead of build/talox (built when missing).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TALOX_BUILD_DIR:-$top/build}
if [ -z "${TALOX:-}" ]; then
  cmake -S "$top" -B "$build" >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 4)" --target talox >/dev/null
  TALOX=$build/talox
fi
exec python3 "$top/tests/robust/crash.py" "$TALOX" "$@"
