# Sourced by the README's commands: installs what a fresh machine lacks (Debian
# packages with apt-get, the Python packages pinned in pyproject.toml with pip).
# Sets PY to the interpreter that the modules are built for.

APT_PACKAGES=(
  build-essential pkg-config ninja-build python3-dev python3-pip
  libsqlite3-dev libcurl4-openssl-dev libpugixml-dev libssl-dev uuid-dev
  libmicrohttpd-dev libcpp-httplib-dev libkainjow-mustache-dev libgtest-dev
  ffmpeg openssh-client openssh-server mkcert iproute2 procps clang-format chromium chromium-driver
  python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad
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

