#!/usr/bin/env bash
# Sets up a fresh machine (system packages, Python packages, the build) and
# runs every test: the style checks, GoogleTest and the fuzz cases through
# ctest (plain, then under AddressSanitizer and UndefinedBehaviorSanitizer),
# then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential pkg-config ninja-build python3-dev python3-pip
  libsqlite3-dev libcurl4-openssl-dev libpugixml-dev libssl-dev uuid-dev
  libcpp-httplib-dev libkainjow-mustache-dev libgtest-dev
  ffmpeg openssh-client openssh-server mkcert iproute2 procps clang-format
)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== apt-get install ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

PY=${PYTHON:-python3}
# Debian marks its interpreter as externally managed (PEP 668); the modules and
# their test tools install into it all the same.
export PIP_BREAK_SYSTEM_PACKAGES=1
echo "== pip install (build requirements, test and bench extras of pyproject.toml)"
# The pins live in pyproject.toml only. The project is built without build
# isolation below, so its build requirements and extras are installed first.
mapfile -t requirements < <("$PY" - <<'EOF'
try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10
    from pip._vendor import tomli as tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)
extras = project["project"]["optional-dependencies"]
print("\n".join(project["build-system"]["requires"] + extras["test"] + extras["bench"]))
EOF
)
"$PY" -m pip install -q --disable-pip-version-check "${requirements[@]}"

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
