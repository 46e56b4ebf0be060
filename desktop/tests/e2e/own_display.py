#!/usr/bin/python3
"""Runs one test program on an X server of its own, and exits with its status.

    own_display.py PROGRAM [ARGUMENT...]

For unit test programs that open windows and type into them: on a display shared with other
programs running at the same time, a window another program shows can take the keyboard focus
between a test's check and its key, and the key lands there.
"""
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # importing the shared helpers leaves nothing in the source tree
from e2e_support import OwnDesktop  # noqa: E402


def main():
    env = dict(os.environ)
    env.pop("XAUTHORITY", None)  # the own X server asks for no authority
    # No session bus: the program sees what it would see on a bare X server.
    with OwnDesktop(os.path.basename(sys.argv[1]), env, None, session_bus=False) as desktop:
        code = subprocess.run(sys.argv[1:], env=desktop.env, check=False).returncode
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main())
