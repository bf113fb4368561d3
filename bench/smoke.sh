#!/usr/bin/env bash
# Smoke test of the benchmark for CI: installs what it needs, configures and
# builds it (Release, in its own build directory) and runs it once with a
# tiny N. Fails when the build fails or a measured system returns a wrong
# result; targets are not judged at this size.
#
#   bash bench/smoke.sh [BUILD_DIR]     (default: $TMPDIR/kelvo-bench-smoke)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${TMPDIR:-/tmp}/kelvo-bench-smoke}"
bash "$root/bench/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELVO_BUILD_BENCH=ON -DKELVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kelvo_bench
"$build/bench/kelvo_bench" --smoke
echo "benchmark smoke test passed"
