#!/usr/bin/env bash
# Builds kelvo mqtt and its benchmark (Release, in its own build directory)
# and runs it: throughput against a plain libmosquitto publisher, latency,
# initial state and an idle bridge's CPU. Needs root (the mirror runs in
# namespaces of its own).
#
#   bash bench/mqtt.sh [--smoke]     KELVO_MQTT_BENCH_BUILD: the build directory
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELVO_MQTT_BENCH_BUILD:-$root/build-bench-mqtt}"
bash "$root/bench/setup.sh"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELVO_BUILD_BENCH=ON -DKELVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kelvo_mqtt_bench
exec "$build/bench/kelvo_mqtt_bench" "$@"
