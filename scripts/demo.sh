#!/usr/bin/env bash
# Sets up, builds the library and the kelvo command, and runs the demo. The
# demo's database stays in DIR (default: a new temporary directory) for
# kelvo info, dump, check, get, set and watch.
#
#   bash scripts/demo.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KELVO_BUILD_DIR:-build}
bash scripts/setup.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" --target kelvo_tool
dir=${1:-$(mktemp -d /tmp/kelvo-demo.XXXXXX)}
echo
"$build/tools/kelvo" demo "$dir"
echo
echo "To type kelvo as above: export PATH=\"$(cd "$build/tools" && pwd):\$PATH\""
