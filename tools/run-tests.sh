#!/usr/bin/env bash
# Sets up a fresh machine (system packages, Python packages, the build) and
# runs every test: the style checks, GoogleTest and the fuzz cases through
# ctest (plain, then under AddressSanitizer and UndefinedBehaviorSanitizer),
# then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/setup.sh

echo "== style (clang-format, ruff)"
RUFF="$PY -m ruff" tools/check-style.sh

# Every test build turns warnings into errors and keeps assertions and
# pybind11's debug checks; a plain `pip install .` does neither.
echo "== build and install the extension modules"
# A build folder of its own, so that a later plain `pip install .` does not
# inherit these options from the CMake cache.
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation \
  -C build-dir=build/test-{wheel_tag} \
  -C cmake.define.QUORVI_WERROR=ON -C cmake.define.QUORVI_ASSERTIONS=ON .

echo "== native tests and fuzz cases (ctest)"
cmake -S . -B build/native-tests -G Ninja -DQUORVI_MODULES=OFF -DQUORVI_TESTS=ON \
  -DQUORVI_WERROR=ON -DQUORVI_ASSERTIONS=ON >/dev/null
cmake --build build/native-tests -j "$(nproc)"
ctest --test-dir build/native-tests --output-on-failure -j "$(nproc)"

echo "== native tests and fuzz cases under AddressSanitizer and UndefinedBehaviorSanitizer (ctest)"
cmake -S . -B build/native-sanitize -G Ninja -DQUORVI_MODULES=OFF -DQUORVI_TESTS=ON -DQUORVI_SANITIZE=ON \
  -DQUORVI_WERROR=ON -DQUORVI_ASSERTIONS=ON >/dev/null
cmake --build build/native-sanitize -j "$(nproc)"
ASAN_OPTIONS=strict_string_checks=1:detect_stack_use_after_return=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/native-sanitize --output-on-failure -j "$(nproc)"

echo "== Python tests (pytest)"
# Import the installed modules, not a development build tree.
unset QUORVI_PYTHONPATH
exec "$PY" -m pytest -p no:cacheprovider "$@"
