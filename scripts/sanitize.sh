#!/usr/bin/env bash
# Builds the library and every test with AddressSanitizer and
# UndefinedBehaviorSanitizer (KELVO_SANITIZE) and runs the whole test suite
# in that build. Any report fails the run: a leak, undefined behaviour, a
# bad access.
#
#   bash scripts/sanitize.sh        builds in $KELVO_ASAN_BUILD_DIR (build-asan)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KELVO_ASAN_BUILD_DIR:-build-asan}
bash scripts/setup.sh
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_SANITIZE=ON \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" -j "$jobs"
# Child processes the tests spawn inherit these, so a report in a helper
# fails its test as well.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir "$build" --output-on-failure -j "$jobs"
