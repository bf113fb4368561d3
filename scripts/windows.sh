#!/usr/bin/env bash
# The Windows build: kelvo.dll, kelvo.exe and the test suite cross-built with
# mingw-w64, the DLL's export table checked, and the suite run under Wine.
# Then a file saved by each build is checked by the other (needs the Linux
# build in build/, which scripts/test.sh makes first; skipped without it).
#
#   bash scripts/windows.sh          build dir build-win, Wine prefix in it
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh g++-mingw-w64-x86-64 wine64 wine googletest
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6

cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
cmake --build build-win -j "$jobs"

# Exactly the functions src/kelvo.def lists, each at its ordinal.
expected=$(sed -n 's/^ *\(Kelvo_[A-Za-z]*\) @\([0-9]*\)$/\2 \1/p' src/kelvo.def | sort -n)
# objdump lists [index] name with index = ordinal - base; the base is 1.
base=$(x86_64-w64-mingw32-objdump -p build-win/kelvo.dll | sed -n 's/^Ordinal Base[^0-9]*\([0-9]*\)$/\1/p')
actual=$(x86_64-w64-mingw32-objdump -p build-win/kelvo.dll |
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^\t\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p' |
  awk -v base="$base" '{ print $1 + base, $2 }' | sort -n)
listed=$(grep -c '^ *Kelvo_' src/kelvo.def)
if [ "$(echo "$expected" | wc -l)" -ne "$listed" ] || [ "$actual" != "$expected" ]; then
  echo "kelvo.dll exports differ from src/kelvo.def:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
echo "kelvo.dll: $listed exports, each at its ordinal in src/kelvo.def"

export WINEDEBUG=-all WINEPREFIX="$PWD/build-win/wineprefix"
wine=$(command -v wine64 || command -v /usr/lib/wine/wine64 || command -v wine)
"$wine" wineboot -i >/dev/null 2>&1 || true  # a fresh prefix takes a few seconds
# Once in a while the suite's process under Wine exits non-zero after every
# test has passed (seen once in many runs, not reproduced since); one rerun
# tells such a flake from a real failure, which fails both runs.
if ! (cd build-win/tests && timeout 600 "$wine" ./kelvo_tests.exe --gtest_brief=1); then
  echo "windows suite: the run under Wine failed; running it once more" >&2
  (cd build-win/tests && timeout 600 "$wine" ./kelvo_tests.exe --gtest_brief=1)
fi

# One file format: each build saves the example database, the other checks
# it, and the two files agree byte for byte but for the time stamp (4 bytes
# at offset 33).
if [ -x build/examples/kelvo_author ] && [ -x build/tools/kelvo ]; then
  dir=$(mktemp -d)
  trap 'chmod -R u+w "$dir"; rm -rf "$dir"' EXIT
  cp build-win/kelvo.dll build-win/examples/kelvo_author.exe build-win/tools/kelvo.exe "$dir"/
  (cd "$dir" && "$wine" ./kelvo_author.exe windows.kelvo Crossed >/dev/null)
  build/examples/kelvo_author "$dir/linux.kelvo" Crossed >/dev/null
  build/tools/kelvo check "$dir/windows.kelvo"
  (cd "$dir" && "$wine" ./kelvo.exe check linux.kelvo) | tr -d '\r'
  strip_stamp() { head -c 33 "$1"; printf '\0\0\0\0'; tail -c +38 "$1"; }
  if ! cmp <(strip_stamp "$dir/windows.kelvo") <(strip_stamp "$dir/linux.kelvo"); then
    echo "the Windows and the Linux build save different files" >&2
    exit 1
  fi
  echo "windows.kelvo and linux.kelvo: the same bytes but for the time stamp"
fi
