#!/usr/bin/python3
"""Runs a command beside a fresh test signalling server: the server's control
address is in QV_TEST_SIGNAL_CONTROL. Ends as the command ended: with its exit
code, or, when a signal ended it, by the same signal (after the line that
marks a crash, scripts/lib/crash.bash), so that whoever started this launcher
sees the crash as if nothing stood between. The server is held to its end as
the labs hold theirs: once the command has ended, its input closes and it must
end with 0 within SERVER_END seconds; a server that died by a signal is marked
as a crash, and one that ended otherwise fails a command that passed.

  with_server.py [--] <command...>
  with_server.py --real <qv-signal-server> [--cert-dir <folder>] [--strangers <n>] [--stun-port <port>]
                 [--] <command...>

With --real the command runs beside the project's own server instead, given
the certificate and key in <folder> (server.pem, server.key; without it, a
new pair its --new-cert makes, whose printed pin must be the certificate's)
and loopback ports of its own: QV_TEST_SIGNAL_SERVER names its signalling and relay port
(127.0.0.1:port), QV_TEST_SIGNAL_STUN its STUN port (--stun-port names one, for
programs that have the port built in) and QV_TEST_SIGNAL_PIN the certificate's
pin. It ends on SIGTERM, with 0 within SERVER_END seconds.
--strangers first opens <n> TLS connections that finish the hand-shake and
then say nothing (8 from each of 127.0.0.2, 127.0.0.3, ...), each opened again
as soon as the server drops it while the command runs, and one more from
127.0.0.250 that sends a line longer than any the server takes: the server
must let the <n> finish their hand-shakes, close the over-long one within
5 s, and serve the command beside the rest."""
import hashlib
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))


SERVER_END = 30


def server_end(server, name, after):
    """Waits for the server's end (SERVER_END seconds, then kills it): ""
    when it ended with 0, else its fault, `after` naming what ended it."""
    try:
        status = server.wait(timeout=SERVER_END)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
        return "still running %d s after %s" % (SERVER_END, after)
    if status < 0:
        report_signal(name, -status)
        return "ended by signal %d" % -status
    if status != 0:
        return "ended with status %d after %s, not 0" % (status, after)
    return ""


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
            fault = server_end(server, "signal_server.py", "its input closed")
        if fault:
            return status, "signal_server.py: " + fault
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


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def pin_of(cert_path):
    with open(cert_path) as f:
        return hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()


# The longest line the signalling wire takes: a stranger's longer one is a fault.
LONGEST_LINE = 65536


class Strangers:
    """TLS connections that finish the hand-shake and then say nothing, from
    127.0.0.2 onwards, IDLE_PER_SOURCE from each (within what the server lets
    one source hold before its hello), each opened again as soon as the
    server drops it, for as long as the command runs; and one from
    127.0.0.250 that sends an over-long line. The pin is not checked, as a
    stranger does not."""

    IDLE_PER_SOURCE = 8

    def __init__(self, port, count):
        self.context = ssl.create_default_context()
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE
        self.port = port
        self.sources = ["127.0.0.%d" % (2 + i // self.IDLE_PER_SOURCE) for i in range(count)]
        self.idle = [self.connect(source) for source in self.sources]
        self.opened = sum(conn is not None for conn in self.idle)
        self.reopened = 0
        print("with_server: %d of %d strangers' TLS connections open and idle" % (self.opened, count), flush=True)
        self.long_line_closed = self.send_long_line()
        self.stopping = threading.Event()
        self.keeper = threading.Thread(target=self.keep)
        self.keeper.start()

    def connect(self, source):
        try:
            raw = socket.create_connection(("127.0.0.1", self.port), timeout=10, source_address=(source, 0))
            return self.context.wrap_socket(raw, server_hostname="quillvane-signal")
        except (ssl.SSLError, OSError):
            return None

    @staticmethod
    def open(conn):
        """Whether the server still holds `conn` (what it sent is dropped)."""
        if conn is None:
            return False
        conn.setblocking(False)
        try:
            while conn.recv(4096):
                pass
            return False
        except (ssl.SSLWantReadError, BlockingIOError):
            return True
        except (ssl.SSLError, OSError):
            return False

    def keep(self):
        """Opens again every idle connection the server dropped."""
        while not self.stopping.wait(0.5):
            for i, conn in enumerate(self.idle):
                if self.open(conn):
                    continue
                if conn is not None:
                    conn.close()
                self.idle[i] = self.connect(self.sources[i])
                self.reopened += self.idle[i] is not None

    def send_long_line(self):
        """Whether the server closes a connection that sends a line over the
        limit, within 5 s (the limit on a silent connection is 10 s, so
        only the line can have closed it)."""
        conn = self.connect("127.0.0.250")
        if conn is None:
            return True  # refused before its line: nothing held
        try:
            conn.sendall(b"x" * (LONGEST_LINE + 4096))
            conn.settimeout(5)
            while conn.recv(4096):
                pass  # its goodbye
            return True
        except socket.timeout:
            return False
        except (ssl.SSLError, OSError):
            return True  # closed while it was sent, or reset
        finally:
            conn.close()

    def stop(self):
        self.stopping.set()
        self.keeper.join()
        held = sum(self.open(conn) for conn in self.idle)
        for conn in self.idle:
            if conn is not None:
                conn.close()
        return held


def wait_for_listener(server, port):
    """Until the server takes connections on `port` (30 s); "" or its fault."""
    until = time.monotonic() + 30
    while time.monotonic() < until:
        if server.poll() is not None:
            return "ended with status %d before it listened" % server.returncode
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return ""
        except OSError:
            time.sleep(0.1)
    return "not listening on 127.0.0.1:%d within 30 s" % port


def new_certificate(program, folder):
    """The server's own --new-cert into `folder`; "" or its fault. The pin it
    prints last must be the certificate's."""
    made = subprocess.run([program, "--new-cert", folder], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=60)
    said = made.stdout.decode(errors="replace")
    if made.returncode != 0:
        return "--new-cert ended with %d: %s" % (made.returncode, said)
    lines = said.strip().splitlines()
    printed = lines[-1] if lines else ""
    pin = pin_of(os.path.join(folder, "server.pem"))
    if printed != pin:
        return "--new-cert printed %r last, not the certificate's pin %s" % (printed, pin)
    return ""


def run_real(program, cert_dir, strangers, stun_port, command):
    """The command beside the project's own server; as run(). Without
    `cert_dir` the server makes its certificate itself."""
    if not os.access(program, os.X_OK):
        return None, ("%s is not there: build the native preset's server first "
                      "(cmake --build --preset native --target qv-signal-server)" % program)
    if cert_dir is None:
        with tempfile.TemporaryDirectory(prefix="qv-signal-cert-") as made:
            fault = new_certificate(program, made)
            if fault:
                return None, os.path.basename(program) + ": " + fault
            return run_real(program, made, strangers, stun_port, command)
    cert = os.path.join(cert_dir, "server.pem")
    key = os.path.join(cert_dir, "server.key")
    name = os.path.basename(program)
    signal_port = free_port(socket.SOCK_STREAM)
    stun_port = stun_port or free_port(socket.SOCK_DGRAM)
    with tempfile.NamedTemporaryFile(prefix="qv-signal-server-", suffix=".log") as log:
        server = subprocess.Popen([program, "--cert", cert, "--key", key, "--listen", "127.0.0.1:%d" % signal_port,
                                   "--stun", "127.0.0.1:%d" % stun_port], stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=subprocess.STDOUT)
        status = None
        fault = ""
        held = None
        try:
            fault = wait_for_listener(server, signal_port)
            if not fault:
                if strangers:
                    held = Strangers(signal_port, strangers)
                env = dict(os.environ, QV_TEST_SIGNAL_SERVER="127.0.0.1:%d" % signal_port,
                           QV_TEST_SIGNAL_STUN="127.0.0.1:%d" % stun_port, QV_TEST_SIGNAL_PIN=pin_of(cert))
                status = subprocess.call(command, env=env)
                if held:
                    if not held.long_line_closed:
                        fault = "kept a connection open 5 s after it sent a line over %d bytes" % LONGEST_LINE
                    still = held.stop()
                    print("with_server: strangers: %d idle at the end of the command, %d opened again after the "
                          "server dropped them" % (still, held.reopened), flush=True)
                    if held.opened < strangers:
                        fault = fault or ("let only %d of %d strangers' connections finish their hand-shakes, "
                                          "%d from each source" % (held.opened, strangers, Strangers.IDLE_PER_SOURCE))
                    held = None
        finally:
            if held:
                held.stop()
            if server.poll() is None:
                server.send_signal(signal.SIGTERM)
            ended = server_end(server, name, "SIGTERM")
        fault = fault or ended
        if fault or status != 0:
            with open(log.name, errors="replace") as f:
                print("--- %s's log:\n%s---" % (name, f.read()), file=sys.stderr, flush=True)
        return status, (name + ": " + fault) if fault else ""


def main():
    args = sys.argv[1:]
    real = cert_dir = None
    strangers = 0
    stun_port = 0
    while args and args[0] in ("--real", "--cert-dir", "--strangers", "--stun-port"):
        option, value, args = args[0], args[1], args[2:]
        if option == "--real":
            real = value
        elif option == "--cert-dir":
            cert_dir = value
        elif option == "--stun-port":
            stun_port = int(value)
        else:
            strangers = int(value)
    command = args
    if command and command[0] == "--":
        command = command[1:]
    if real:
        status, server_fault = run_real(real, cert_dir, strangers, stun_port, command)
    else:
        status, server_fault = run(command)
    if server_fault:
        print("with_server: " + server_fault, file=sys.stderr, flush=True)
        if status is None or status == 0:
            status = 1
    end_as(status, os.path.basename(command[-1]) if command else "the command")


if __name__ == "__main__":
    main()
