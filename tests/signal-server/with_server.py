#!/usr/bin/python3
"""Runs a command beside a fresh test signalling server: the server's control
address is in QV_TEST_SIGNAL_CONTROL. Ends as the command ended: with its exit
code, or, when a signal ended it, by the same signal (after the line that
marks a crash, scripts/lib/crash.bash), so that whoever started this launcher
sees the crash as if nothing stood between. The server is held to its end as
the labs hold theirs: once the command has ended, its input closes and it must
end with 0 within SERVER_END seconds; a server that died by a signal is marked
as a crash, and one that ended otherwise fails a command that passed."""
import json
import os
import signal
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))


SERVER_END = 30


def run(command):
    """The command's status and the server's fault ("" when it ended with 0)."""
    with tempfile.TemporaryDirectory(prefix="qv-signal-server-") as state:
        server = subprocess.Popen([sys.executable, os.path.join(here, "signal_server.py"), "--state-dir", state],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        status = None
        try:
            announced = json.loads(server.stdout.readline())
            env = dict(os.environ, QV_TEST_SIGNAL_CONTROL="127.0.0.1:%d" % announced["control"])
            status = subprocess.call(command, env=env)
        finally:
            server.stdin.close()
            try:
                server_status = server.wait(timeout=SERVER_END)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
                server_status = None
        if server_status is None:
            return status, "signal_server.py: still running %d s after its input closed" % SERVER_END
        if server_status < 0:
            report_signal("signal_server.py", -server_status)
            return status, "signal_server.py: ended by signal %d" % -server_status
        if server_status != 0:
            return status, "signal_server.py: ended with status %d, not 0" % server_status
        return status, ""


def report_signal(name, number):
    try:
        signal_name = signal.Signals(number).name
    except ValueError:
        signal_name = "signal %d" % number
    print("[crash] %s ended by signal %d (%s)" % (name, number, signal_name), file=sys.stderr, flush=True)


def end_as(status, name):
    if status >= 0:
        sys.exit(status)
    number = -status
    report_signal(name, number)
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
    status, server_fault = run(command)
    if server_fault:
        print("with_server: " + server_fault, file=sys.stderr, flush=True)
        if status == 0:
            status = 1
    end_as(status, os.path.basename(command[-1]) if command else "the command")


if __name__ == "__main__":
    main()
