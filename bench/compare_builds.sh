#!/usr/bin/env bash
# Builds the library of each commit named (in git worktrees under /tmp,
# removed again at the end) and of this tree, and measures them together with
# kelvo_builds_bench: single reads and writes in alternating rounds over the
# same random handles, and attaching opens.
#
#   bash bench/compare_builds.sh [COMMIT ...] [-- kelvo_builds_bench options]
#
# Default commits: 0342805 (the build before the record guard) and c9b61bf
# (the record guard before the change feed). This tree's build is the last
# column; ratios are of it to each commit.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
commits=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do commits+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
[ ${#commits[@]} -eq 0 ] && commits=(0342805 c9b61bf)
build="${KELVO_BENCH_BUILD:-$root/build-bench}"
bash "$root/bench/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELVO_BUILD_BENCH=ON -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target kelvo kelvo_builds_bench
scratch=$(mktemp -d /tmp/kelvo-builds.XXXXXX)
cleanup() {
  for c in "${commits[@]}"; do git -C "$root" worktree remove --force "$scratch/$c" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
libs=()
for c in "${commits[@]}"; do
  git -C "$root" worktree add --detach "$scratch/$c" "$c" >/dev/null 2>&1
  cmake -S "$scratch/$c" -B "$scratch/$c/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$scratch/$c/build" --target kelvo >/dev/null
  libs+=(--lib "$c=$scratch/$c/build/libkelvo.so")
done
"$build/bench/kelvo_builds_bench" "${libs[@]}" --lib "this=$build/libkelvo.so" "$@"
