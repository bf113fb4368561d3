#!/usr/bin/env bash
# Installs what the benchmark needs, builds it against the Release library
# in its own build directory, and runs it.
#
#   bash bench/run.sh [kelvo_bench options]     e.g. --smoke, --n 1000
#
# KELVO_BENCH_BUILD names the build directory (default build-bench in the
# source tree, so that two checkouts never share one CMake cache).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELVO_BENCH_BUILD:-$root/build-bench}"
bash "$root/bench/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELVO_BUILD_BENCH=ON -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_TOOLS=OFF \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" --target kelvo_bench
exec "$build/bench/kelvo_bench" "$@"
