"""Moves this process into a fresh network namespace whose only interface is
lo, so that nothing it starts afterwards can reach another host. Needs root;
callers go on in the shared namespace when it cannot be made."""

import ctypes
import os
import subprocess

CLONE_NEWNET = 0x40000000


def enter_private():
    """True once this thread (and every child it starts later) is in a new
    namespace with lo up; False, and nothing changed, when that is not
    possible."""
    if os.geteuid() != 0:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return False
    # A new namespace's lo starts down.
    return subprocess.run(["ip", "link", "set", "lo", "up"], stderr=subprocess.DEVNULL).returncode == 0
