#!/usr/bin/env bash
# The Python module's benchmark (bench/python_bench.py): builds the Release
# library and module in the benchmarks' build directory (bench/build.sh) and
# runs it with the system interpreter.
#
#   bash bench/python.sh [--n 10000,1000000] [--reps 5] [--queries 200000] [--smoke]
set -euo pipefail
build=$(bash "$(dirname "$0")/build.sh" kelvo_python)
PYTHONPATH="$build/python" PYTHONDONTWRITEBYTECODE=1 \
  exec /usr/bin/python3 "$(dirname "$0")/python_bench.py" "$@"
