#!/usr/bin/python3
"""Test signalling server: TLS signalling and the plain relay on one TCP port,
a UDP STUN responder, and a control port through which tests script it.

It speaks the wire format with Python's own json module, never with the
project's codec, so that a fault shared by the project's writer and reader
cannot hide. Certificates are made at start with the openssl command line.

Control port: one JSON object per line in, one per line out:
  {"cmd": "info"}                    -> ports and the pins of every certificate
  {"cmd": "listen", "script": {...}} -> {"port": n}, a listener with that script
  {"cmd": "unaccepting"}             -> {"port": n}, a listener whose backlog is
                                        full, so connection attempts hang
  {"cmd": "records", "code": c}      -> what clients with that code sent
  {"cmd": "stop", "port": n}         -> {}, the listener on n closed and every
                                        connection it accepted shut down
  {"cmd": "restart", "port": n, "script": {...}}
                                     -> {"port": n}, a listener on n again

A script (all keys optional):
  "tls": "good" | "other" | "expired" | "wrongname" | "badkey" | "silent" | "close_in_handshake"
  "tls_max": "1.2"                   highest TLS version offered
  "after_handshake": "reset"         close with a reset right after the handshake
  "after_handshake": "digest_late"   read nothing for 300 ms, then read "bytes" bytes of
                                     application data and answer "<count> <sha256 hex>\n"
  "roles": {"host"|"viewer"|"any": {
      "before_pair": [actions], "pair": true, "relay": true, "after_pair": [actions],
      "forward": true, "on_candidates": [actions],
      "crlf": false, "chunk": 0, "chunk_gap_ms": 0}}
Actions: {"delay_ms": n}, {"send": "raw text"}, {"send_msg": {...}}, {"bye": "reason"},
         {"long_line": n}, {"close": true}, {"reset": true}
"""
import argparse
import ctypes
import ctypes.util
import hashlib
import json
import os
import secrets
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def make_certificates(folder):
    """good, other, expired, wrongname: (cert, key) PEM paths; badkey: the good
    certificate with the other key."""
    os.makedirs(folder, exist_ok=True)
    certs = {}

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    for name, subject, days in (("good", "quillvane-signal", "30"), ("other", "quillvane-signal", "30"),
                                ("wrongname", "example.org", "30")):
        key = os.path.join(folder, name + ".key")
        cert = os.path.join(folder, name + ".pem")
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
            "-out", cert, "-days", days, "-subj", "/CN=" + subject)
        certs[name] = (cert, key)
    key = os.path.join(folder, "expired.key")
    csr = os.path.join(folder, "expired.csr")
    cert = os.path.join(folder, "expired.pem")
    run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=quillvane-signal")
    run("x509", "-req", "-in", csr, "-signkey", key, "-days", "-1", "-out", cert)
    certs["expired"] = (cert, key)
    certs["badkey"] = (certs["good"][0], certs["other"][1])
    return certs


def pin_of(cert_path):
    with open(cert_path) as f:
        pem = f.read()
    return hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem)).hexdigest()


class GnuTlsServer:
    """A server handshake that presents one certificate and signs with an
    unrelated key: OpenSSL (and so the ssl module) refuses to pair them."""

    def __init__(self, cert, key):
        self.lib = ctypes.CDLL(ctypes.util.find_library("gnutls") or "libgnutls.so.30")
        self.cred = ctypes.c_void_p()
        self.lib.gnutls_certificate_allocate_credentials(ctypes.byref(self.cred))
        self.lib.gnutls_certificate_set_flags(self.cred, 1)  # GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH
        rv = self.lib.gnutls_certificate_set_x509_key_file(self.cred, cert.encode(), key.encode(), 1)
        if rv < 0:
            raise RuntimeError("gnutls_certificate_set_x509_key_file: %d" % rv)

    def handshake(self, sock):
        session = ctypes.c_void_p()
        self.lib.gnutls_init(ctypes.byref(session), 1)  # GNUTLS_SERVER
        self.lib.gnutls_set_default_priority(session)
        self.lib.gnutls_credentials_set(session, 1, self.cred)  # GNUTLS_CRD_CERTIFICATE
        self.lib.gnutls_transport_set_int2(session, sock.fileno(), sock.fileno())
        rv = self.lib.gnutls_handshake(session)
        self.lib.gnutls_deinit(session)
        return rv


def reset_close(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class Connection:
    """One signalling client after its TLS handshake."""

    def __init__(self, server, tls_sock, script):
        self.server = server
        self.sock = tls_sock
        self.script = script
        self.lock = threading.Lock()
        self.code = None
        self.role = None
        self.peer = None
        self.pending = b""
        self.closed = False
        self.role_script = {}

    # -- writing ---------------------------------------------------------
    def send_bytes(self, data):
        chunk = int(self.role_script.get("chunk", 0))
        gap = float(self.role_script.get("chunk_gap_ms", 0)) / 1000.0
        with self.lock:
            if self.closed:
                return
            try:
                if chunk <= 0:
                    self.sock.sendall(data)
                else:
                    for i in range(0, len(data), chunk):
                        self.sock.sendall(data[i:i + chunk])
                        if gap:
                            time.sleep(gap)
            except OSError:
                self.closed = True

    def send_msg(self, obj):
        end = b"\r\n" if self.role_script.get("crlf") else b"\n"
        self.send_bytes(compact(obj).encode() + end)

    def run_actions(self, actions):
        for action in actions or []:
            if "delay_ms" in action:
                time.sleep(action["delay_ms"] / 1000.0)
            if "send" in action:
                self.send_bytes(action["send"].encode("utf-8", "surrogateescape"))
            if "send_msg" in action:
                self.send_msg(action["send_msg"])
            if "bye" in action:
                self.send_msg({"t": "bye", "reason": action["bye"]})
            if "long_line" in action:
                self.send_bytes(b"x" * int(action["long_line"]))
            if action.get("close"):
                self.close()
                return False
            if action.get("reset"):
                with self.lock:
                    self.closed = True
                reset_close(self.sock)
                return False
        return True

    def close(self):
        with self.lock:
            if self.closed:
                return
            self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    # -- reading ---------------------------------------------------------
    def read_line(self):
        while b"\n" not in self.pending:
            try:
                data = self.sock.recv(65536)
            except (OSError, ssl.SSLError):
                data = b""
            if not data:
                if self.pending:
                    line, self.pending = self.pending, b""
                    return line
                return None
            self.pending += data
            if len(self.pending) > 1 << 20:
                return None
        line, _, self.pending = self.pending.partition(b"\n")
        return line

    def serve(self):
        try:
            self._serve()
        finally:
            self.server.leave(self)
            self.close()

    def _serve(self):
        first = self.read_line()
        if first is None:
            return
        hello = json.loads(first.decode("utf-8", "replace").rstrip())
        if hello.get("t") != "hello":
            return
        self.code = hello["code"]
        self.role = hello["role"]
        self.server.record(self.code, self.role, first)
        roles = self.script.get("roles", {})
        self.role_script = roles.get(self.role, roles.get("any", {}))
        if not self.run_actions(self.role_script.get("before_pair")):
            return
        if self.role_script.get("pair", True):
            self.server.join(self)
        while True:
            raw = self.read_line()
            if raw is None:
                return
            self.server.record(self.code, self.role, raw)
            try:
                message = json.loads(raw.decode("utf-8", "replace").rstrip())
            except ValueError:
                continue
            tag = message.get("t") if isinstance(message, dict) else None
            if tag == "candidates":
                self.server.forward_candidates(self, raw, message)
                if not self.run_actions(self.role_script.get("on_candidates")):
                    return
            elif tag == "established":
                self.server.record_established(self.code, self.role, message)

    def paired(self, peer, peer_candidates, token):
        """Called once both sides are there: session, then relay."""
        self.peer = peer
        self.send_msg({"t": "session", "session_id": "s-" + token[:8], "role": self.role,
                       "peer": peer_candidates})
        if self.role_script.get("relay", True):
            self.send_msg({"t": "relay", "token": token})
        threading.Thread(target=self.run_actions, args=(self.role_script.get("after_pair"),), daemon=True).start()


class Server:
    def __init__(self, host, state_dir):
        self.host = host
        self.certs = make_certificates(os.path.join(state_dir, "certs"))
        self.pins = {name: pin_of(cert) for name, (cert, key) in self.certs.items()}
        self.lock = threading.Lock()
        self.pairings = {}       # code -> {"host": Connection, "viewer": Connection, "token": str, ...}
        self.records = {}        # code -> {"received": {role: [lines]}, "established": [...]}
        self.relay_waiting = {}  # token -> (role, socket, event, holder)
        self.tokens = set()
        self.contexts = {}
        self.gnutls = None
        self.keep = []
        self.listeners = {}      # port -> (listening socket, [accepted sockets])

    # -- records ---------------------------------------------------------
    def record(self, code, role, raw):
        with self.lock:
            entry = self.records.setdefault(code, {"received": {}, "established": []})
            entry["received"].setdefault(role, []).append(raw.decode("utf-8", "replace"))

    def record_established(self, code, role, message):
        with self.lock:
            entry = self.records.setdefault(code, {"received": {}, "established": []})
            entry["established"].append({"role": role, "path": message.get("path"), "rtt_ms": message.get("rtt_ms")})

    # -- pairing ---------------------------------------------------------
    def join(self, conn):
        with self.lock:
            pairing = self.pairings.setdefault(conn.code, {"candidates": {}})
            pairing[conn.role] = conn
            other_role = "viewer" if conn.role == "host" else "host"
            other = pairing.get(other_role)
            if other is None or other.closed:
                return
            token = secrets.token_hex(16)
            pairing["token"] = token
            self.tokens.add(token)
            own_candidates = pairing["candidates"].get(conn.role, [])
            other_candidates = pairing["candidates"].get(other_role, [])
        conn.paired(other, other_candidates, token)
        other.paired(conn, own_candidates, token)

    def forward_candidates(self, conn, raw, message):
        with self.lock:
            pairing = self.pairings.get(conn.code)
            if pairing is not None and pairing.get(conn.role) is conn:
                pairing["candidates"][conn.role] = message.get("list", [])
            peer = conn.peer
        if peer is not None and conn.role_script.get("forward", True):
            # The line as the client wrote it, whatever its form.
            peer.send_bytes(raw + b"\n")

    def leave(self, conn):
        with self.lock:
            pairing = self.pairings.get(conn.code)
            if pairing is not None and pairing.get(conn.role) is conn:
                del pairing[conn.role]
                pairing["candidates"].pop(conn.role, None)

    # -- TLS -------------------------------------------------------------
    def context(self, name, tls_max):
        key = (name, tls_max)
        if key not in self.contexts:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*self.certs[name])
            if tls_max == "1.2":
                ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            self.contexts[key] = ctx
        return self.contexts[key]

    def handle(self, sock, script, accepted=None):
        try:
            self._handle(sock, script, accepted if accepted is not None else [])
        except OSError:  # the client went away or refused the handshake: its test decides
            try:
                sock.close()
            except OSError:
                pass
        except Exception as error:  # a test's connection must never end the server
            print("signal-server: connection failed: %r" % (error,), file=sys.stderr)
            try:
                sock.close()
            except OSError:
                pass

    def _handle(self, sock, script, accepted):
        mode = script.get("tls", "good")
        if mode == "silent":
            # Accept and never answer: hold the socket until the client leaves.
            while sock.recv(65536):
                pass
            sock.close()
            return
        first = sock.recv(1, socket.MSG_PEEK)
        if not first:
            sock.close()
            return
        if first != b"\x16":
            self.relay(sock)
            return
        if mode == "close_in_handshake":
            sock.recv(65536)
            reset_close(sock)
            return
        if mode == "badkey":
            if self.gnutls is None:
                self.gnutls = GnuTlsServer(*self.certs["badkey"])
            self.gnutls.handshake(sock)
            sock.close()
            return
        tls = self.context(mode, script.get("tls_max")).wrap_socket(sock, server_side=True)
        # Wrapping took the socket over: a stop reaches the connection through this one.
        with self.lock:
            accepted.append(tls)
        if script.get("after_handshake") == "reset":
            reset_close(tls)
            return
        if script.get("after_handshake") == "digest_late":
            self.digest_late(tls, int(script.get("bytes", 0)))
            return
        Connection(self, tls, script).serve()

    @staticmethod
    def digest_late(tls, want):
        # Lets the client's writes back up first, so that a write it cancels
        # stops part-way through its records.
        time.sleep(0.3)
        tls.settimeout(5)
        got = 0
        digest = hashlib.sha256()
        try:
            while got < want:
                data = tls.recv(65536)
                if not data:
                    break
                got += len(data)
                digest.update(data)
        except (OSError, ssl.SSLError):
            pass
        try:
            tls.sendall(f"{got} {digest.hexdigest()}\n".encode())
        except (OSError, ssl.SSLError):
            pass
        tls.close()

    # -- relay -----------------------------------------------------------
    def relay(self, sock):
        line = b""
        while not line.endswith(b"\n") and len(line) < 1024:
            byte = sock.recv(1)
            if not byte:
                break
            line += byte
        parts = line.decode("utf-8", "replace").split()
        if len(parts) != 3 or parts[0] != "QVRELAY" or parts[1] not in self.tokens:
            sock.close()
            return
        token, role = parts[1], parts[2]
        with self.lock:
            waiting = self.relay_waiting.get(token)
            if waiting is not None and waiting[0] != role:
                del self.relay_waiting[token]
            else:
                holder = {}
                event = threading.Event()
                self.relay_waiting[token] = (role, sock, event, holder)
                waiting = None
        if waiting is None:
            if not event.wait(30):
                with self.lock:
                    self.relay_waiting.pop(token, None)
                sock.close()
            return
        other_role, other, event, holder = waiting
        event.set()
        self.splice(sock, other)

    @staticmethod
    def splice(a, b):
        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        t = threading.Thread(target=pump, args=(b, a), daemon=True)
        t.start()
        pump(a, b)
        t.join()
        a.close()
        b.close()

    # -- listeners -------------------------------------------------------
    def listen(self, script, backlog=64, port=0):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.host, port))
        listener.listen(backlog)
        port = listener.getsockname()[1]
        accepted = []
        with self.lock:
            self.listeners[port] = (listener, accepted)

        def accept_loop():
            while True:
                try:
                    sock, _ = listener.accept()
                except OSError:  # stopped
                    return
                with self.lock:
                    accepted.append(sock)
                threading.Thread(target=self.handle, args=(sock, script, accepted), daemon=True).start()

        threading.Thread(target=accept_loop, daemon=True).start()
        return port

    def stop(self, port):
        """The server on that port goes away as a restarted one does: no
        more connections, and the open ones end."""
        with self.lock:
            listener, accepted = self.listeners.pop(port)
        for sock in [listener] + accepted:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        listener.close()
        return {}

    def unaccepting(self):
        """A listener that never accepts, its queue filled by its own
        connections: a further SYN is dropped and the attempt hangs."""
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind((self.host, 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        self.keep.append(listener)
        for _ in range(3):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            try:
                filler.connect((self.host, port))
            except (BlockingIOError, OSError):
                pass
            self.keep.append(filler)
        time.sleep(0.2)
        return port

    def stun(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((self.host, 0))
        self.keep.append(sock)

        def loop():
            while True:
                data, (ip, port) = sock.recvfrom(2048)
                if len(data) < 20 or data[0:2] != b"\x00\x01" or data[4:8] != b"\x21\x12\xa4\x42":
                    continue
                xport = port ^ 0x2112
                xip = bytes(a ^ b for a, b in zip(socket.inet_aton(ip), b"\x21\x12\xa4\x42"))
                attribute = struct.pack("!HHxBH", 0x0020, 8, 1, xport) + xip
                reply = struct.pack("!HH", 0x0101, len(attribute)) + data[4:20] + attribute
                sock.sendto(reply, (ip, port))

        threading.Thread(target=loop, daemon=True).start()
        return sock.getsockname()[1]

    def control(self, signal_port, stun_port):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.host, 0))
        listener.listen(16)
        self.keep.append(listener)

        def answer(request):
            cmd = request.get("cmd")
            if cmd == "info":
                return {"signal_port": signal_port, "stun_port": stun_port, "pins": self.pins}
            if cmd == "listen":
                return {"port": self.listen(request.get("script", {}))}
            if cmd == "unaccepting":
                return {"port": self.unaccepting()}
            if cmd == "stop":
                return self.stop(int(request["port"]))
            if cmd == "restart":
                return {"port": self.listen(request.get("script", {}), port=int(request["port"]))}
            if cmd == "records":
                with self.lock:
                    return json.loads(json.dumps(self.records.get(request.get("code"),
                                                                  {"received": {}, "established": []})))
            return {"error": "unknown command"}

        def serve(conn):
            with conn:
                reader = conn.makefile("rb")
                for line in reader:
                    try:
                        reply = answer(json.loads(line))
                    except Exception as error:
                        reply = {"error": repr(error)}
                    conn.sendall(compact(reply).encode() + b"\n")

        def loop():
            while True:
                conn, _ = listener.accept()
                threading.Thread(target=serve, args=(conn,), daemon=True).start()

        threading.Thread(target=loop, daemon=True).start()
        return listener.getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--state-dir", required=True)
    args = parser.parse_args()
    server = Server(args.host, args.state_dir)
    signal_port = server.listen({})
    stun_port = server.stun()
    control_port = server.control(signal_port, stun_port)
    print(compact({"control": control_port, "signal": signal_port, "stun": stun_port}), flush=True)
    # Runs until its standard input closes (the launcher's end) or it is killed.
    sys.stdin.read()


if __name__ == "__main__":
    main()
