#!/usr/bin/python3
"""Runs a command beside a fresh test signalling server: the server's control
address is in QV_TEST_SIGNAL_CONTROL; the command's exit code is returned."""
import json
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))


def main():
    command = sys.argv[1:]
    if command and command[0] == "--":
        command = command[1:]
    with tempfile.TemporaryDirectory(prefix="qv-signal-server-") as state:
        server = subprocess.Popen([sys.executable, os.path.join(here, "signal_server.py"), "--state-dir", state],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            announced = json.loads(server.stdout.readline())
            env = dict(os.environ, QV_TEST_SIGNAL_CONTROL="127.0.0.1:%d" % announced["control"])
            return subprocess.call(command, env=env)
        finally:
            server.stdin.close()
            server.kill()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
