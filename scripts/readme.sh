#!/usr/bin/env bash
# Runs the commands of README.md's sh blocks in order, as a new user would
# type them from the repository's root after its first command: in a
# directory of its own (made anew, removed at the end) where build,
# examples, scripts and include lead to the repository's, with HOME and
# TMPDIR inside it, so that what the commands make stays there. $F is the
# demo's file, as the README calls it. Each line runs under a time limit,
# everything under a CPU limit; a line whose comment starts with "refused"
# must fail, every other line must succeed. A line ending in & runs in the
# background until its block ends. What cannot run here is skipped by the
# list below, each with the reason.
#
#   bash scripts/readme.sh [BUILD_DIR]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
readme=$root/README.md

# Skipped, as extended regular expressions on a line, with why. Those of
# `blocks` skip the whole block a line of theirs is in: its other lines
# depend on it.
lines_skipped=(
  '^bash scripts/test\.sh'          'the whole suite: CI runs it, and it runs this script'
  '^bash scripts/windows\.sh|build-win' 'the Windows build: the last stage of scripts/test.sh'
)
blocks_skipped=(
  'mosquitto|kelvo mqtt'            'brokers and machines of their own: tests/mqtt/readme_test.cc runs them'
)
# Lines that run until stopped are stopped with Ctrl-C (SIGINT) after this
# many seconds, and must end cleanly then.
interactive='^kelvo (watch|opcua) '
interactive_seconds=3
line_seconds=600  # a fresh clone's demo.sh builds the project
ulimit -t 3600

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-readme.XXXXXX")
background=()
cleanup() {
  for pid in "${background[@]}"; do kill -INT -- "-$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/tmp"
for link in build:"$build" examples:"$root/examples" scripts:"$root/scripts" \
            include:"$root/include"; do
  ln -s "${link#*:}" "$work/${link%%:*}"
done
cd "$work"
export HOME=$work/home TMPDIR=$work/tmp

# The blocks: "N<TAB>line", continued lines joined.
mapfile -t lines < <(awk '
  /^```sh[[:space:]]*$/ { inside = 1; block++; next }
  /^```/ { inside = 0; next }
  inside {
    if (sub(/\\$/, "")) { held = held $0; next }
    print block "\t" held $0; held = ""
  }' "$readme")

# Why block $1 is skipped, or nothing.
block_reason() {
  local entry i
  for entry in "${lines[@]}"; do
    [ "${entry%%$'\t'*}" = "$1" ] || continue
    for ((i = 0; i < ${#blocks_skipped[@]}; i += 2)); do
      if [[ ${entry#*$'\t'} =~ ${blocks_skipped[i]} ]]; then
        echo "${blocks_skipped[i + 1]}"
        return
      fi
    done
  done
}

# Why line $1 is skipped, or nothing.
line_reason() {
  local i
  for ((i = 0; i < ${#lines_skipped[@]}; i += 2)); do
    if [[ $1 =~ ${lines_skipped[i]} ]]; then
      echo "${lines_skipped[i + 1]}"
      return
    fi
  done
}

failures=0 ran=0 skipped=0 current=0 block=""
end_block() {
  for pid in "${background[@]}"; do kill -INT -- "-$pid" 2>/dev/null || true; done
  background=()
}
for entry in "${lines[@]}"; do
  n=${entry%%$'\t'*}
  line=${entry#*$'\t'}
  if [ "$n" != "$current" ]; then
    end_block
    current=$n
    block=$(block_reason "$n")
  fi
  [[ $line =~ ^[[:space:]]*(#.*)?$ ]] && continue
  reason=${block:-$(line_reason "$line")}
  if [ -n "$reason" ]; then
    echo "-- block $n, skipped ($reason): $line"
    skipped=$((skipped + 1))
    continue
  fi
  # A comment is what follows " # "; "# refused" asks for a failure.
  command=$line comment=""
  if [[ $line =~ ^(.*[^[:space:]])[[:space:]]+(#[[:space:]].*)$ ]]; then
    command=${BASH_REMATCH[1]} comment=${BASH_REMATCH[2]}
  fi
  expect=0
  [[ $comment =~ ^#[[:space:]]*refused ]] && expect=1
  ran=$((ran + 1))
  echo "-- block $n: $command"
  status=0
  if [[ $command =~ ^[[:space:]]*export[[:space:]] ]]; then
    eval "$command" || status=$?
  elif [[ $command =~ ^bash\ scripts/demo\.sh ]]; then
    # The demo prints its file's path: $F from here on.
    out=$(timeout -k 10 "$line_seconds" bash -c "$command" 2>&1) || status=$?
    printf '%s\n' "$out" | tail -n 3
    F=$(printf '%s\n' "$out" | sed -n 's/^  kelvo info  //p' | tail -n 1)
    export F
    [ -f "$F" ] || { echo "   the demo named no file"; status=1; }
  elif [[ $command =~ \&$ ]]; then
    setsid bash -c "${command%&}" </dev/null >/dev/null 2>&1 &
    background+=("$!")
    sleep 1
  elif [[ $command =~ $interactive ]]; then
    timeout --preserve-status -s INT -k 5 "$interactive_seconds" bash -c "$command" \
      </dev/null >/dev/null || status=$?
  else
    out=$(timeout -k 10 "$line_seconds" bash -c "$command" </dev/null 2>&1) || status=$?
    printf '%s\n' "$out" | tail -n 5
  fi
  if { [ "$expect" = 0 ] && [ "$status" != 0 ]; } || { [ "$expect" = 1 ] && [ "$status" = 0 ]; }; then
    echo "   FAILED: exit $status, expected $([ "$expect" = 0 ] && echo success || echo a refusal)"
    failures=$((failures + 1))
  fi
done
end_block
echo "README commands: $ran run, $skipped skipped, $failures failed"
[ "$failures" = 0 ]
