#!/usr/bin/env bash
# Builds the library, the tool and the tests with ThreadSanitizer
# (KELVO_SANITIZE=thread) and runs the thread tests: every suite whose name
# ends in ThreadTest, then the kelvo mqtt tests, whose bridges run a broker
# client's thread beside the change scanner's, and the kelvo serve tests,
# whose servers run a thread per connection beside the change feed's
# (every process they start is watched). Any report fails the run.
#
#   bash scripts/tsan.sh        builds in $KELVO_TSAN_BUILD_DIR (build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KELVO_TSAN_BUILD_DIR:-build-tsan}
bash scripts/setup.sh
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_SANITIZE=thread \
  -DKELVO_BUILD_TOOLS=ON -DKELVO_BUILD_PYTHON=OFF -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" -j "$jobs"
# halt_on_error: the first report ends the run with a failure.
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"
"$build/tests/kelvo_tests" --gtest_filter='*ThreadTest.*'
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
for face in mqtt serve; do
  [ -x "$build/tests/$face/kelvo_${face}_tests" ] || continue
  # A bridge's or a server's report would only end that process: each
  # process writes its reports to a file of its own, and any file fails
  # the run.
  TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$reports/report" \
    ctest --test-dir "$build" -L "$face" -j "$jobs" --output-on-failure
  if compgen -G "$reports/report*" >/dev/null; then
    cat "$reports"/report*
    echo "thread sanitizer: reports above"
    exit 1
  fi
done
echo "thread sanitizer: no reports"
