#!/usr/bin/env bash
# Builds kelvo serve, kelvo mqtt and their benchmark (Release, in its own
# build directory) and runs it: the latency of a write to an SSE client and
# to an MQTT subscriber, idle CPU over a million records, and /metrics over
# 100,000 fields.
#
#   bash bench/serve.sh [--smoke]     KELVO_SERVE_BENCH_BUILD: the build directory
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELVO_SERVE_BENCH_BUILD:-$root/build-bench-serve}"
bash "$root/bench/setup.sh"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELVO_BUILD_BENCH=ON -DKELVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${KELVO_BUILD_JOBS:-$(nproc)}" --target kelvo_serve_bench
exec "$build/bench/kelvo_serve_bench" "$@"
