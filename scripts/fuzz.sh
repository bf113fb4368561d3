#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, replays their seed corpus and
# every saved regression input, then fuzzes each target for SECONDS.
#
#   bash scripts/fuzz.sh [SECONDS]   default 60 per target; builds in
#                                    $KELVO_FUZZ_BUILD_DIR (build-fuzz)
#
# The grown corpus stays in the build directory. A crash found here is
# minimised with the target's -minimize_crash=1 and saved under
# tests/fuzz/regressions/<target>/, named after the fault.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${KELVO_FUZZ_BUILD_DIR:-build-fuzz}
targets=(open index tool codec history)
# The tool's target reads the library's valid files too, and gets inputs up
# to 1 MB with memory and time limits, so that a reader whose cost grows
# faster than its input is a finding: fuzzing with small inputs hid them.
extra_seeds_tool="tests/fuzz/corpus/open"
options_tool="-max_len=1048576 -rss_limit_mb=1024 -malloc_limit_mb=512 -timeout=5"

bash scripts/setup.sh clang libclang-rt-dev
# The meta package may not carry the fuzzer runtime of the installed clang.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' \
  > "$probe/probe.cc"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cc" -o "$probe/probe" 2>/dev/null; then
  version=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
  bash scripts/setup.sh "libclang-rt-$version-dev"
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVO_FUZZ=ON -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
failed=0
for target in "${targets[@]}"; do
  bin="$build/tests/fuzz/fuzz_$target"
  seeds="tests/fuzz/corpus/$target"
  regressions="tests/fuzz/regressions/$target"
  echo "== fuzz_$target: replaying seeds and regressions"
  # One run per file, so that every failing input is named.
  extra="extra_seeds_$target"
  options="options_$target"
  for input in "$seeds"/* "$regressions"/* ${!extra:+${!extra}/*}; do
    [ -f "$input" ] || continue
    # shellcheck disable=SC2086
    if ! "$bin" ${!options:-} "$input" > "$build/replay.log" 2>&1; then
      echo "FAILED: $input"
      grep -E 'ERROR|SUMMARY|runtime error|check failed' "$build/replay.log" | head -n 5 || true
      failed=1
    fi
  done
done
[ "$failed" -eq 0 ] || echo "fuzz: saved inputs fail (listed above); fuzzing anyway" >&2

for target in "${targets[@]}"; do
  bin="$build/tests/fuzz/fuzz_$target"
  work="$build/fuzz-corpus/$target"
  artifacts="$build/fuzz-artifacts/$target"
  mkdir -p "$work" "$artifacts"
  echo "== fuzz_$target: fuzzing for $seconds s"
  # New inputs go to the first directory only: the seeds stay as checked in.
  extra="extra_seeds_$target"
  options="options_$target"
  # shellcheck disable=SC2086
  if ! "$bin" "$work" "tests/fuzz/corpus/$target" ${!extra:-} -max_total_time="$seconds" \
       -timeout=10 ${!options:-} -print_final_stats=1 -artifact_prefix="$artifacts/" \
       2> "$build/fuzz-$target.log"; then
    tail -n 40 "$build/fuzz-$target.log"
    echo "fuzz_$target found a failure: see $artifacts" >&2
    failed=1
  else
    grep -E '^(stat::number_of_executed_units|Done)' "$build/fuzz-$target.log" || true
  fi
done
exit "$failed"
