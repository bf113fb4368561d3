#!/usr/bin/env bash
# The Python module's benchmark (bench/python_bench.py): installs what it
# needs, builds the Release library and module in the benchmark's build
# directory, and runs it with the system interpreter.
#
#   bash bench/python.sh [--n 10000,1000000] [--reps 5] [--queries 200000] [--smoke]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELVO_BENCH_BUILD:-$root/build-bench}"
bash "$root/bench/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELVO_BUILD_BENCH=ON -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_TOOLS=OFF \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" --target kelvo_python
PYTHONPATH="$build/python" PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 "$root/bench/python_bench.py" "$@"
