#!/usr/bin/env bash
# Installs what the benchmarks need, builds TARGET against the Release
# library in the benchmarks' build directory and prints that directory.
#
#   bash bench/build.sh TARGET
#
# KELVO_BENCH_BUILD names the build directory (default build-bench in the
# source tree, so that two checkouts never share one CMake cache).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELVO_BENCH_BUILD:-$root/build-bench}"
bash "$root/bench/setup.sh" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELVO_BUILD_BENCH=ON -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_TOOLS=OFF \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" --target "$1" >&2
echo "$build"
