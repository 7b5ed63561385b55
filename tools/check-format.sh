#!/bin/sh
# Checks every tracked C++ file against the repository's .clang-format and lists the files
# clang-format would change. With --fix, formats those files in place instead.
set -eu
cd "$(dirname "$0")/.."
fix=0
case "${1:-}" in
  --fix) fix=1 ;;
  "") ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
command -v "$CLANG_FORMAT" >/dev/null || { echo "$CLANG_FORMAT not found (make deps installs it)" >&2; exit 2; }

files=$(mktemp)
trap 'rm -f "$files"' EXIT
git -c core.quotePath=false ls-files -- '*.cpp' '*.hpp' >"$files"

bad=0
total=0
while IFS= read -r f; do
  # A tracked file the work tree has deleted is skipped.
  [ -f "$f" ] || continue
  total=$((total + 1))
  "$CLANG_FORMAT" --style=file --dry-run --Werror "$f" >/dev/null 2>&1 && continue
  bad=$((bad + 1))
  if [ "$fix" -eq 1 ]; then
    "$CLANG_FORMAT" --style=file -i "$f"
    echo "formatted: $f"
  else
    echo "not formatted: $f"
  fi
done <"$files"

if [ "$fix" -eq 1 ]; then
  echo "$bad of $total files formatted"
elif [ "$bad" -ne 0 ]; then
  echo "$bad of $total files differ from .clang-format; 'make format' formats them" >&2
  exit 1
else
  echo "$total files formatted as .clang-format asks"
fi
