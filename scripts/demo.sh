#!/usr/bin/env bash
# Sets up, builds the library and runs its demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target kelvo_example
dir=$(mktemp -d)
./build/kelvo_example "$dir/example.kelvo"
