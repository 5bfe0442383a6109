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
# or ends at once when QUORVI_SSH_STUB_EXIT is set. With QUORVI_SSH_STUB_LINGER
# it takes 0.3 s to end after SIGTERM, as a real ssh closing its connection
# may. It lets go of the standard streams it shares with its starter, so a
# test reading that starter's output is not held open by it.
STUB_SOURCE = r"""
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
static volatile sig_atomic_t asked;
static void on_term(int sig) { (void)sig; asked = 1; }
int main(void) {
    if (getenv("QUORVI_SSH_STUB_EXIT")) return 255;
    if (getenv("QUORVI_SSH_STUB_LINGER")) signal(SIGTERM, on_term);
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    for (;;) {
        pause();
        if (asked) {
            struct timespec t = {0, 300000000};
            nanosleep(&t, NULL);
            return 0;
        }
    }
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
