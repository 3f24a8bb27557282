#!/usr/bin/python3
"""Runs a command beside a fresh test signalling server: the server's control
address is in QV_TEST_SIGNAL_CONTROL. Ends as the command ended: with its exit
code, or, when a signal ended it, by the same signal (after the line that
marks a crash, scripts/lib/crash.bash), so that whoever started this launcher
sees the crash as if nothing stood between."""
import json
import os
import signal
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))


def run(command):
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


def end_as(status, name):
    if status >= 0:
        sys.exit(status)
    number = -status
    try:
        signal_name = signal.Signals(number).name
    except ValueError:
        signal_name = "signal %d" % number
    print("[crash] %s ended by signal %d (%s)" % (name, number, signal_name), file=sys.stderr, flush=True)
    sys.stdout.flush()
    signal.signal(number, signal.SIG_DFL)
    # No core file of this launcher: the program's own, if any, tells more.
    try:
        import resource
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    except (ImportError, ValueError, OSError):
        pass
    os.kill(os.getpid(), number)
    # A signal whose default is not to end a process (none ends a test so).
    sys.exit(128 + number)


def main():
    command = sys.argv[1:]
    if command and command[0] == "--":
        command = command[1:]
    end_as(run(command), os.path.basename(command[-1]) if command else "the command")


if __name__ == "__main__":
    main()
