#!/usr/bin/env bash
# Sets up, builds what `cmake --install build` installs (the library, the
# kelvo command, the Python module) and the example programs, and runs the
# demo. The demo's database stays in DIR (default: a new temporary
# directory) for kelvo info, dump, check, get, set and watch.
#
#   bash scripts/demo.sh [DIR]
set -euo pipefail
cd -P "$(dirname "$0")/.."  # the repository, also through a link to scripts/
build=${KELVO_BUILD_DIR:-build}
bash scripts/setup.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" --target kelvo_product
dir=${1:-$(mktemp -d "${TMPDIR:-/tmp}/kelvo-demo.XXXXXX")}
echo
"$build/tools/kelvo" demo "$dir"
echo
echo "To type kelvo as above: export PATH=\"$(cd "$build/tools" && pwd):\$PATH\""
