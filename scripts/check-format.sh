#!/usr/bin/env bash
# Checks that every tracked C++ file (.h, .cpp, .inc) of the library, the tests and the examples
# is formatted as .clang-format says, with clang-format 14. Lists the files that are not and
# exits 1; exits 0 when all are. Formats nothing.
# Usage: scripts/check-format.sh   (clang-format comes with scripts/setup.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "check-format: clang-format is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi

mapfile -d '' files < <(git ls-files -z -- '*.h' '*.cpp' '*.inc')
# Several files per clang-format call, one call per processor; each call names its offenders.
mapfile -t offenders < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n 16 -P "$(nproc)" bash -c '
    for f in "$@"; do "$0" --dry-run -Werror --style=file "$f" >/dev/null 2>&1 || echo "$f"; done' "$format" |
  sort)

if [ ${#offenders[@]} -gt 0 ]; then
  echo "check-format: ${#offenders[@]} of ${#files[@]} files are not formatted (clang-format -i FILE fixes one):"
  printf '  %s\n' "${offenders[@]}"
  exit 1
fi
echo "check-format: all ${#files[@]} files are formatted"
