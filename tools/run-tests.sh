#!/usr/bin/env bash
# Sets up a fresh machine (system packages, Python packages, the build) and
# runs every test: GoogleTest through ctest, then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential pkg-config ninja-build python3-dev python3-pip
  libsqlite3-dev libcurl4-openssl-dev libpugixml-dev libssl-dev uuid-dev
  libcpp-httplib-dev libkainjow-mustache-dev libgtest-dev
  ffmpeg openssh-client openssh-server mkcert iproute2 procps
  python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-ugly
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
echo "== pip install (build tools and test peers)"
# Test peers are pinned: pytest turns warnings into errors, so a new release must not change a run.
"$PY" -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" "pybind11>=2.12" cmake ninja "pytest>=8,<10" "zeroconf==0.154.1" "psutil==7.2.2" "cryptography==48.0.0"

echo "== build and install the extension modules"
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation .

echo "== native tests (ctest)"
cmake -S . -B build/native-tests -G Ninja -DQUORVI_MODULES=OFF -DQUORVI_TESTS=ON >/dev/null
cmake --build build/native-tests -j "$(nproc)"
ctest --test-dir build/native-tests --output-on-failure -j "$(nproc)"

echo "== Python tests (pytest)"
# Import the installed modules, not a development build tree.
unset QUORVI_PYTHONPATH
exec "$PY" -m pytest -p no:cacheprovider "$@"
