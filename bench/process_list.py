"""One pass over the process list with command lines (what the tunnel adoption does):
the native listing against psutil doing the same in Python.

Run by hand after a build with the native tests on, e.g.:
    cmake -S . -B build/dev -G Ninja -DQUORVI_TESTS=ON && cmake --build build/dev
    python3 bench/process_list.py [build/dev]
Starts 300 extra processes so the table is not trivially small, then prints the best
time per pass for both and the ratio (native / psutil); the target is at most 0.5.
"""
import os
import subprocess
import sys
import time

import psutil

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "dev")
NATIVE = os.path.join(BUILD, "bench_process_list")
PASSES = 200
EXTRA = 300


def psutil_pass():
    table = []
    for p in psutil.process_iter(["pid", "cmdline"]):
        table.append((p.info["pid"], p.info["cmdline"]))
    return table


def best_of(fn, passes):
    best = float("inf")
    for _ in range(passes):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best * 1e6, result


def main():
    if not os.access(NATIVE, os.X_OK):
        sys.exit(f"{NATIVE} not found: build with -DQUORVI_TESTS=ON first")
    extra = [
        # sleep adds up its arguments: a few more elements per command line, as ssh has.
        subprocess.Popen(["sleep", "600", f"0.{i:06d}", "0" * 64, "0"], stderr=subprocess.DEVNULL)
        for i in range(EXTRA)
    ]
    try:
        time.sleep(0.5)
        out = subprocess.run([NATIVE, str(PASSES)], capture_output=True, text=True, check=True).stdout.split()
        native_us, count, args = float(out[0]), int(out[1]), int(out[2])
        psutil_us, table = best_of(psutil_pass, PASSES // 4)
    finally:
        for p in extra:
            p.kill()
        for p in extra:
            p.wait()
    print(f"processes: native {count}, psutil {len(table)}; native arguments read: {args}")
    print(f"native: {native_us:9.1f} us per pass")
    print(f"psutil: {psutil_us:9.1f} us per pass")
    ratio = native_us / psutil_us
    print(f"ratio native/psutil: {ratio:.3f} (target <= 0.5: {'met' if ratio <= 0.5 else 'NOT met'})")


if __name__ == "__main__":
    main()
