#!/usr/bin/env bash
# The whole service on one machine: sets up a fresh machine (system and Python
# packages, the modules), then runs the host example (examples/host/device.py)
# against simulated cameras, a tunnel server and a relay server, all inside
# network namespaces that examples/world.py makes and removes. Needs root.
#
#   bash tools/demo.sh                 # as root; otherwise sudo bash tools/demo.sh
#                                      # --keep keeps the temporary folder
#
# With QUORVI_PYTHONPATH set to a development build tree, the modules are taken
# from there and nothing is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "tools/demo.sh needs root: it makes network namespaces (run it as root, or: sudo bash tools/demo.sh)" >&2
  exit 1
fi

echo "== set-up: system and Python packages (apt-get and pip; minutes on a fresh machine)"
source tools/setup.sh

if [ -n "${QUORVI_PYTHONPATH:-}" ]; then
  echo "== modules: the build tree $QUORVI_PYTHONPATH"
else
  echo "== modules: build and install (pip install .; a few minutes on the first run)"
  "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation -C build-dir=build/demo-{wheel_tag} .
fi

echo "== the service at work (about 40 s)"
exec "$PY" examples/world.py "$@"
