#!/usr/bin/env bash
# Builds the library and the tests with ThreadSanitizer (KELVO_SANITIZE=thread)
# and runs the thread tests: every suite whose name ends in ThreadTest. Any
# report fails the run.
#
#   bash scripts/tsan.sh        builds in $KELVO_TSAN_BUILD_DIR (build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KELVO_TSAN_BUILD_DIR:-build-tsan}
bash scripts/setup.sh
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_SANITIZE=thread \
  -DKELVO_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target kelvo_tests
# halt_on_error: the first report ends the run with a failure.
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"
"$build/tests/kelvo_tests" --gtest_filter='*ThreadTest.*'
echo "thread sanitizer: no reports"
