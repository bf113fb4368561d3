#!/usr/bin/env bash
# Installs what the benchmark needs, builds it against the Release library
# in its own build directory (bench/build.sh), and runs it.
#
#   bash bench/run.sh [kelvo_bench options]     e.g. --smoke, --n 1000
set -euo pipefail
build=$(bash "$(dirname "$0")/build.sh" kelvo_bench)
exec "$build/bench/kelvo_bench" "$@"
