#!/usr/bin/env bash
# Checks the style of the tree: the C++ of native/, src/ and bench/ against
# .clang-format (Debian's clang-format), Python of tests/, bench/ and tools/
# with ruff (format and the rules of pyproject.toml [tool.ruff]).
#   tools/check-style.sh         report, exit 1 on any difference
#   tools/check-style.sh --fix   rewrite the files in place
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac

CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
RUFF=${RUFF:-ruff}
PYTHON_DIRS=(tests bench tools)

mapfile -t cxx_files < <(find native src bench -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)

status=0
if [ "$fix" = 1 ]; then
  "$CLANG_FORMAT" -i --style=file "${cxx_files[@]}"
  "$RUFF" check --fix --quiet "${PYTHON_DIRS[@]}" || status=1
  "$RUFF" format --quiet "${PYTHON_DIRS[@]}"
else
  echo "clang-format: ${#cxx_files[@]} files"
  "$CLANG_FORMAT" --dry-run -Werror --style=file "${cxx_files[@]}" || status=1
  "$RUFF" format --check "${PYTHON_DIRS[@]}" || status=1
  "$RUFF" check "${PYTHON_DIRS[@]}" || status=1
  if [ "$status" != 0 ]; then
    echo "style check failed; tools/check-style.sh --fix applies the formatting" >&2
  fi
fi
exit "$status"
