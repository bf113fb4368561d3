#!/usr/bin/env bash
# Smoke test of the benchmark for CI: installs what it needs, configures and
# builds it (Release, in its own build directory) and runs every workload
# once with a tiny N, in a second or two; then the Python module's benchmark
# likewise. Fails when the build fails or a
# measured system gives a wrong result; targets are not judged at this size.
#
#   bash bench/smoke.sh [BUILD_DIR]     (default: build-bench-smoke)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench-smoke}"
KELVO_BENCH_BUILD="$build" bash "$root/bench/run.sh" --smoke
# The change feed's and the history rings' benchmarks, field access against
# the reference seqlock and the comparison of builds, on this build alone,
# likewise tiny.
cmake --build "$build" --target kelvo_feed_bench kelvo_builds_bench kelvo_access_bench \
  kelvo_history_bench
"$build/bench/kelvo_feed_bench" --smoke
"$build/bench/kelvo_access_bench" --smoke
"$build/bench/kelvo_history_bench" --smoke
"$build/bench/kelvo_builds_bench" --lib "this=$build/libkelvo.so" --n 1000 --rounds 1 --ops 1000 \
  --opens 1
KELVO_BENCH_BUILD="$build" bash "$root/bench/python.sh" --smoke
# kelvo mqtt's benchmark puts its mirror in namespaces of its own: root only.
if [ "$(id -u)" -eq 0 ]; then
  bash "$root/bench/mqtt.sh" --smoke
else
  echo "kelvo mqtt benchmark skipped: it needs root"
fi
echo "benchmark smoke test passed"
