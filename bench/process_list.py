"""One pass over the process list with command lines (what the tunnel adoption does),
seen from Python: the native listing through a small binding against
psutil.process_iter(['pid', 'cmdline']).

Run by hand after a build with the native tests on, e.g.:
    cmake -S . -B build/dev -G Ninja -DQUORVI_TESTS=ON && cmake --build build/dev
    python3 bench/process_list.py [build/dev]
Starts 300 extra processes so the table is not trivially small, then runs both in
interleaved rounds and prints min and median per pass and the ratio (project / psutil).
The native listing alone (no Python boundary) is printed as information.
"""

import os
import subprocess
import sys
import time

import psutil

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "dev")
NATIVE = os.path.join(BUILD, "bench_process_list")
sys.path[:0] = [HERE, os.path.join(BUILD, "bench")]

from sidebyside import interleaved, line  # noqa: E402

ROUNDS, PASSES = 20, 5
EXTRA = 300


def psutil_pass():
    return [(p.info["pid"], p.info["cmdline"]) for p in psutil.process_iter(["pid", "cmdline"])]


def main():
    try:
        import bench_process_list
    except ImportError:
        sys.exit(f"the binding is not in {BUILD}/bench: build with -DQUORVI_TESTS=ON first")
    extra = [
        # sleep adds up its arguments: a few more elements per command line, as ssh has.
        subprocess.Popen(["sleep", "600", f"0.{i:06d}", "0" * 64, "0"], stderr=subprocess.DEVNULL)
        for i in range(EXTRA)
    ]
    try:
        time.sleep(0.5)
        ours, theirs = bench_process_list.list_processes(), psutil_pass()
        interleaved(bench_process_list.list_processes, psutil_pass, 2, 2)  # warm-up
        a, b = interleaved(bench_process_list.list_processes, psutil_pass, ROUNDS, PASSES)
        native = None
        if os.access(NATIVE, os.X_OK):
            out = subprocess.run([NATIVE, "200"], capture_output=True, text=True, check=True).stdout.split()
            native = float(out[0])
    finally:
        for p in extra:
            p.kill()
        for p in extra:
            p.wait()
    mine = {pid: args for pid, args in ours}
    same = sum(1 for pid, args in theirs if pid in mine and mine[pid] == args)
    print(f"processes: project {len(ours)}, psutil {len(theirs)}; same pid and command line: {same}")
    line(f"one pass through Python ({ROUNDS} rounds x {PASSES} passes)", a, b, "ms", "psutil")
    if native is not None:
        print(f"information: native listing alone (no Python boundary), best of 200: {native / 1000:.3f} ms")


if __name__ == "__main__":
    main()
