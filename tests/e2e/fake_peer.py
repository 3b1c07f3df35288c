"""The one fake peer of the end-to-end suites: it listens on an address and port (plain, or TLS
with a given server context), reads each request (its head, and its body to the end, keeping
the start), records it, and hands it to the suite's answer, which writes the reply on the
connection as it likes. For a port that is not to speak our protocol at all, `raw` takes each
connection as accepted instead.

Everything is bounded: a request head is read up to 64 KiB, a connection waits at most
`timeout` seconds for the client, and a held connection is let go within `limit` seconds or when
the peer closes."""

import socket
import socketserver
import ssl
import threading
import time
import urllib.parse

HEAD_LIMIT = 65536


class Request:
    """One request as the fake read it: method, target, path (unquoted, without the query),
    fields (names in lower case), body (its first `keep` bytes), host (the address it came to),
    client (the address it came from), and the connection (sock) to answer on."""

    def __init__(self, peer, sock, client, head, body, fields):
        lines = head.decode("latin-1").split("\r\n")
        self.method, self.target = (lines[0].split(" ") + ["", ""])[:2]
        self.path = urllib.parse.unquote(self.target.split("?")[0])
        self.head, self.body, self.fields = head, body, fields
        self.sock, self.client, self.peer = sock, client, peer
        self.host = sock.getsockname()[0]

    def send(self, data):
        self.sock.sendall(data.encode("latin-1") if isinstance(data, str) else data)

    def reply(self, status, body=b"", kind=None, extra=""):
        """A whole reply with its length, the connection closed after it."""
        body = body.encode() if isinstance(body, str) else body
        fields = f"Content-Type: {kind}\r\n" if kind else ""
        self.send(f"HTTP/1.1 {status}\r\n{fields}{extra}Content-Length: {len(body)}\r\n"
                  f"Connection: close\r\n\r\n".encode() + body)

    def hang(self, limit=60.0):
        """Reads on and answers nothing until the client goes, the peer closes or `limit` passes."""
        self.peer.hold(self.sock, limit)


class FakePeer:
    """answer(request) writes the reply; the connection closes when it returns. raw(sock) takes
    a connection before any request is read. keep: how much of each body is kept. timeout bounds
    each wait for the client (the handshake, the request); answer_timeout, while answering, is
    the same unless given (None: a reply may wait on a client that does not read, as long as the
    answer's own limits allow)."""

    def __init__(self, address, port, answer=None, tls=None, raw=None, keep=4096, timeout=20.0,
                 answer_timeout=...):
        answer_timeout = timeout if answer_timeout is ... else answer_timeout
        self.requests = []
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.open = set()
        peer = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                sock = self.request
                sock.settimeout(timeout)
                with peer.lock:
                    peer.open.add(sock)
                try:
                    if tls:
                        try:
                            sock = tls.wrap_socket(sock, server_side=True)
                        except (ssl.SSLError, OSError):
                            return
                        with peer.lock:
                            peer.open.add(sock)
                    if raw:
                        raw(sock)
                        return
                    request = peer.read(sock, self.client_address[0], keep)
                    if request is not None:
                        sock.settimeout(answer_timeout)
                        answer(request)
                except (OSError, ssl.SSLError):
                    pass
                finally:
                    with peer.lock:
                        peer.open.discard(sock)
                        peer.open.discard(self.request)
                    sock.close()

        class Server(socketserver.ThreadingTCPServer):
            allow_reuse_address = True
            daemon_threads = True

        self.server = Server((address, int(port)), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def read(self, sock, client, keep):
        data = b""
        while b"\r\n\r\n" not in data and len(data) < HEAD_LIMIT:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        fields = {}
        for line in head.decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        left = int(fields.get("content-length", 0) or 0) - len(body)
        kept = body[:keep]
        while left > 0:  # read the body to its end before answering, keeping only its start
            chunk = sock.recv(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)
            if len(kept) < keep:
                kept += chunk[:keep - len(kept)]
        request = Request(self, sock, client, head, kept, fields)
        with self.lock:
            self.requests.append(request)
        return request

    def hold(self, sock, limit):
        sock.settimeout(0.5)
        until = time.monotonic() + limit
        while time.monotonic() < until and not self.stopped.is_set():
            try:
                if not sock.recv(65536):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def close(self):
        """Stops listening and lets every connection go."""
        self.stopped.set()
        self.server.shutdown()
        self.server.server_close()
        with self.lock:
            held = list(self.open)
        for sock in held:
            try:
                sock.close()
            except OSError:
                pass
        self.thread.join(timeout=5)
