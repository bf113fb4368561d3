#!/usr/bin/env bash
# Sets up, builds everything and runs every test: the whole suite in a normal
# build and the README's commands (scripts/readme.sh), the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the thread tests and the
# kelvo mqtt tests under ThreadSanitizer, the fuzzing corpus and a short
# fuzzing run per target, and the benchmark once with a tiny data set; then
# the Windows build and its suite under Wine.
#
#   bash scripts/test.sh [--quick]    --quick: the normal build's suite and the README only
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
log=$(mktemp)
trap 'rm -f "$log"' EXIT

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" | tee "$log"
summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
# Every command the README gives, as a new user types them after its first.
bash scripts/readme.sh build > "$log" 2>&1 || { cat "$log"; exit 1; }
readme=$(tail -n 1 "$log")

if [ "${1:-}" != "--quick" ]; then
  bash scripts/sanitize.sh | tee "$log"
  asan=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
  bash scripts/tsan.sh
  bash scripts/fuzz.sh "${KELVO_FUZZ_SECONDS:-60}"
  bash bench/smoke.sh
  bash scripts/windows.sh | tee "$log"
  windows=$(grep -E '^\[  PASSED  \]' "$log" | tail -n 1)
  echo "sanitizer build: $asan"
  echo "windows build under wine: $windows"
fi

# One closing line for the whole run.
total=$(echo "$summary" | sed -n 's/.* out of \([0-9]*\).*/\1/p')
failed=$(echo "$summary" | sed -n 's/.*tests passed, \([0-9]*\) tests failed.*/\1/p')
echo "normal build: $summary"
echo "$readme"
echo "tests: $((total - failed)) passed, $failed failed"
