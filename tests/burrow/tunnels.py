"""Helpers of the tunnel tests: the tunnel command and the stand-in `ssh`."""

import os

PREFIX = [
    "ssh",
    "-N",
    "-o",
    "StrictHostKeyChecking=yes",
    "-o",
    "ServerAliveInterval=60",
    "-o",
    "ExitOnForwardFailure=yes",
]

# A stand-in that shows its own argument vector in /proc/<pid>/cmdline (a
# script would show its interpreter first) and runs until a signal ends it,
# or ends at once when QUORVI_SSH_STUB_EXIT is set. It lets go of the standard
# streams it shares with its starter, so a test reading that starter's output
# is not held open by it.
STUB_SOURCE = r"""
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
int main(void) {
    if (getenv("QUORVI_SSH_STUB_EXIT")) return 255;
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    for (;;) pause();
}
"""


def tunnel_argv(local_ip, local_port, remote_port, user, host="127.0.0.1"):
    return PREFIX + ["-R", f"{remote_port}:{local_ip}:{local_port}", f"{user}@{host}"]


def stub_processes(stub):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == stub:
                    found.append(int(entry))
            except OSError:
                pass
    return found
