"""Helpers of the relay tests: the relay's vector, waits on its children, and
the compiled stand-in for `ffmpeg`."""

import os
import signal
import subprocess

from procinfo import cmdline, state, wait  # waits with the real time.sleep, which tests replace

HEAD = ["ffmpeg", "-hide_banner", "-loglevel", "quiet", "-re"]

# A compiled program, so /proc/<pid>/cmdline shows exactly the vector it was given.
# It runs until killed, or exits at once with STUB_FFMPEG_EXIT as its status.
STUB_SOURCE = r"""
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
int main(void) {
    const char *code = getenv("STUB_FFMPEG_EXIT");
    if (code) return atoi(code);
    /* Let go of the starter's pipes, so a starter that ends is not waited for. */
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    for (;;) pause();
}
"""

# Prepended to scripts run with a load of their own: /proc/stat and /proc/meminfo
# are prepared files bound over the real ones in a private mount namespace.
LOAD_PRELUDE = r"""
import os, subprocess
_stat, _mem = os.environ["LOAD_STAT"], os.environ["LOAD_MEMINFO"]
with open(_stat, "w") as f: f.write("cpu  0 0 0 0 0 0 0 0 0 0\n")
with open(_mem, "w") as f: f.write("MemTotal: 1000 kB\nMemAvailable: 1000 kB\n")
subprocess.run(["mount", "--bind", _stat, "/proc/stat"], check=True)
subprocess.run(["mount", "--bind", _mem, "/proc/meminfo"], check=True)
_ticks = [0, 0]
def set_load(cpu, memory):
    # The next reading: `cpu` percent busy since the previous one, `memory` percent in use.
    _ticks[0] += cpu; _ticks[1] += 100 - cpu
    with open(_stat, "w") as f: f.write(f"cpu  {_ticks[0]} 0 0 {_ticks[1]} 0 0 0 0 0 0\n")
    with open(_mem, "w") as f: f.write(f"MemTotal: 1000 kB\nMemAvailable: {1000 - memory * 10} kB\n")
"""


def vector(source, out):
    return HEAD + ["-hwaccel", "auto", "-i", source, "-q:v", "0", "-an", "-f", "rtsp", "-rtsp_transport", "tcp", out]


def exists(pid):
    """True while the process is there and not a zombie."""
    return state(pid) not in (None, "Z")


def wait_settled(pids, timeout=10.0):
    """Waits until each of `pids` sleeps in the stand-in's pause(): just after its start
    a loaded machine may still show it running or in disk sleep."""
    pids = list(pids)
    wait(lambda: all(state(p) == "S" for p in pids), timeout, step=0.01)


def wait_gone(pid, timeout=5.0):
    return wait(lambda: not exists(pid), timeout)


class Stubs:
    def __init__(self, folder):
        self.folder = folder
        self.program = str(folder / "ffmpeg")

    def pids(self):
        found = []
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    if os.readlink(f"/proc/{name}/exe") == self.program and exists(int(name)):
                        found.append(int(name))
                except OSError:
                    pass
        return sorted(found)

    def start(self, argv):
        """Starts the stub with `argv` as a child of the test, not of Relaycast,
        once the kernel shows that command line: Popen returns while the
        exec may still be setting it, and an adoption scan then reads it empty."""
        proc = subprocess.Popen(argv, executable=self.program)
        assert wait(lambda: cmdline(proc.pid) == argv), cmdline(proc.pid)
        return proc

    def kill_all(self):
        pids = self.pids()
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
        # A killed process shows its command line until it has ended: the next
        # test must not adopt it.
        for pid in pids:
            wait_gone(pid)
