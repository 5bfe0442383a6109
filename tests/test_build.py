"""The build refuses at configure time what it could not build."""

import os
import shutil
import subprocess
import sysconfig

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The test extra installs CMake into the interpreter's own scripts folder.
CMAKE = shutil.which("cmake", path=os.pathsep.join([sysconfig.get_path("scripts"), os.environ.get("PATH", "")]))


@pytest.mark.skipif(CMAKE is None or shutil.which("g++") is None, reason="needs CMake and g++")
def test_libfuzzer_with_gcc_is_refused_at_configure_time(tmp_path):
    proc = subprocess.run(
        [CMAKE, "-S", ROOT, "-B", str(tmp_path), "-DCMAKE_CXX_COMPILER=g++", "-DQUORVI_MODULES=OFF"]
        + ["-DQUORVI_TESTS=ON", "-DQUORVI_LIBFUZZER=ON"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode != 0
    assert "QUORVI_LIBFUZZER needs clang" in " ".join(proc.stderr.split())
    assert "CMakeCache.txt" in os.listdir(tmp_path) and not {"Makefile", "build.ninja"} & set(os.listdir(tmp_path))
