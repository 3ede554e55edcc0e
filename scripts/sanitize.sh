#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan/ and runs the whole test suite there. Any report of either
# sanitizer fails the run. Usage: scripts/sanitize.sh [extra cmake arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

# A leak or an error in a child process (the tests run the real binary) must
# fail the test that ran it, not pass unnoticed.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# The compiler's sanitizer runtimes are needed; nothing is installed here
# (.ci/run installs what CI needs).
cxx=${CXX:-c++}
if ! echo 'int main() { return 0; }' |
    "$cxx" -x c++ -fsanitize=address,undefined - -o /dev/null >/dev/null 2>&1; then
  echo "sanitize.sh: $cxx cannot link a program with AddressSanitizer and UndefinedBehaviorSanitizer;" >&2
  echo "install the compiler's sanitizer libraries (libasan and libubsan come with g++ on Debian)" >&2
  exit 2
fi

jobs=$(nproc 2>/dev/null || echo 4)
cmake -S . -B build-asan -DTALOX_SANITIZE=ON "$@"
cmake --build build-asan -j "$jobs"
# The stop sweeps test what a stop at each system call leaves, not memory,
# and would take long under the sanitizers: the plain run has them.
ctest --test-dir build-asan --output-on-failure -j "$jobs" -E "^stop_sweep"
