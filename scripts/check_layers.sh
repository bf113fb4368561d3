#!/usr/bin/env bash
# Checks every include in src/ against the floors that src/README.md lists
# (the block under "## Floors", highest floor first): a file may include
# public headers (kelvo/...), its own folder's headers and those of the
# floors below; and within the platform layer, a system's folder is its
# own, while the rest of the library includes frame/platform.h alone.
#
#   bash scripts/check_layers.sh      exit 0 when every include keeps to them
set -euo pipefail
src="$(cd "$(dirname "$0")/../src" && pwd)"

declare -A floor
n=0
while IFS= read -r line; do
  n=$((n + 1))
  IFS=',' read -ra folders <<<"${line%%:*}"
  for folder in "${folders[@]}"; do floor[$(echo $folder)]=$n; done
done < <(awk '/^## Floors/ { on = 1 } on && /^```/ { if (seen++) exit; next }
              on && seen { print }' "$src/README.md" | tac)
[ "$n" -gt 0 ] || { echo "no floors found in $src/README.md" >&2; exit 1; }

# The folder of a path below src/: frame/platform.h belongs to the platform.
folder_of() {
  case "$1" in
    frame/platform*) echo frame/platform ;;
    *) echo "${1%%/*}" ;;
  esac
}

bad=0
while IFS= read -r file; do
  rel="${file#"$src"/}"
  from=$(folder_of "$rel")
  [ -n "${floor[$from]:-}" ] || { echo "$rel: folder $from is on no floor"; bad=1; continue; }
  while IFS= read -r target; do
    case "$target" in kelvo/*) continue ;; esac
    to=$(folder_of "$target")
    why=""
    if [ -z "${floor[$to]:-}" ]; then
      why="$to is on no floor"
    elif [ "$to" != "$from" ] && [ "${floor[$to]}" -ge "${floor[$from]}" ]; then
      why="$to is not below $from"
    elif [ "$to" = frame/platform ] && [ "$from" != frame/platform ] &&
         [ "$target" != frame/platform.h ]; then
      why="only frame/platform.h serves outside the platform layer"
    else
      case "$target" in
        frame/platform/posix/*|frame/platform/win32/*)
          system="${target#frame/platform/}"; system="${system%%/*}"
          case "$rel" in frame/platform/"$system"/*) ;; *) why="private to frame/platform/$system/" ;; esac ;;
      esac
    fi
    if [ -n "$why" ]; then echo "$rel includes $target: $why"; bad=1; fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$src" -name '*.h' -o -name '*.cc' | sort)

[ "$bad" -eq 0 ] && echo "every include in src/ keeps to the floors of src/README.md"
exit "$bad"
