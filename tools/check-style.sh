#!/usr/bin/env bash
# Checks the style of the tree: the C++ of native/, src/ and bench/ against
# .clang-format (Debian's clang-format), Python of tests/, bench/, tools/ and examples/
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

# Either may name a command with arguments, e.g. RUFF="python3 -m ruff".
read -r -a clang_format <<<"${CLANG_FORMAT:-clang-format}"
read -r -a ruff <<<"${RUFF:-ruff}"
PYTHON_DIRS=(tests bench tools examples)

mapfile -t cxx_files < <(find native src bench -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)

status=0
if [ "$fix" = 1 ]; then
  "${clang_format[@]}" -i --style=file "${cxx_files[@]}"
  "${ruff[@]}" check --fix --quiet "${PYTHON_DIRS[@]}" || status=1
  "${ruff[@]}" format --quiet "${PYTHON_DIRS[@]}"
else
  echo "clang-format: ${#cxx_files[@]} files"
  "${clang_format[@]}" --dry-run -Werror --style=file "${cxx_files[@]}" || status=1
  "${ruff[@]}" format --check "${PYTHON_DIRS[@]}" || status=1
  "${ruff[@]}" check "${PYTHON_DIRS[@]}" || status=1
  if [ "$status" != 0 ]; then
    echo "style check failed; tools/check-style.sh --fix applies the formatting" >&2
  fi
fi
exit "$status"
