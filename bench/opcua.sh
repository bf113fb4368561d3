#!/usr/bin/env bash
# Builds kelvo opcua (Release, in its own build directory) and runs its
# benchmark: a write seen by an OPC UA subscriber against the same write
# over MQTT (kelvo mqtt and a mosquitto broker on loopback), 50,000
# monitored items idle and at 1,000 writes/s, a browse of 100,000 values,
# and the addon's calls against koffi's when koffi is installed in
# KELVO_KOFFI_DIR (npm install koffi there).
#
#   bash bench/opcua.sh [bench.js options]    KELVO_OPCUA_BENCH_BUILD: the build directory
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELVO_OPCUA_BENCH_BUILD:-$root/build-bench-opcua}"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_TESTS=OFF \
  -DKELVO_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" -j 4 --target kelvo_tool kelvo_opcua_addon
node "$root/bench/opcua/bench.js" "$build/tools/kelvo" "$build/opcua" "$@"
if [ -n "${KELVO_KOFFI_DIR:-}" ]; then
  data=$(mktemp -d)
  trap 'rm -rf "$data"' EXIT
  "$build/tools/kelvo" load "$root/examples/plant.json" "$data/plant.kelvo" --quiet
  node "$root/bench/opcua/ffi.js" "$build/opcua/kelvo_opcua.node" "$build/libkelvo.so" \
    "$data/plant.kelvo" "$KELVO_KOFFI_DIR"
fi
