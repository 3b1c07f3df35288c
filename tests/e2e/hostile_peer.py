#!/usr/bin/python3
"""A hostile peer of our own against the real terminal peer, in network namespaces.

    hostile_peer.py PATH_TO_VANTREL_CLI [CASE_NAME_PART ...]

The terminal peer (192.168.79.3) runs in one namespace. In the other, a small scripted server
(this file run with --serve) plays the peer at 192.168.79.2: it answers the pairing handshakes
and then attacks through its replies. A third address there, 192.168.79.4, is a host the
terminal peer never paired with; it records whatever reaches it and tries to read our files.

Each attack is one row of CASES: the replies the hostile peer gives (by request path; the
rest answer as a well-behaved peer would), the steps the terminal peer is put through and
what must come of them, and for the memory attacks a bound on the terminal peer's peak memory
(VmHWM). A fresh terminal peer and a fresh hostile server run for every row.

Needs root for the namespaces; without it the test says so and is skipped (exit 77).
"""

import base64
import hashlib
import json
import os
import random
import shutil
import socket
import subprocess
import ssl
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # nothing of ours lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_peer import FakePeer  # noqa: E402
from two_hosts import SKIP, Failure, NamespacePair, Peer, check, error_of, ip_to_int, namespaces_available, reply, run  # noqa: E402

CLIENT = "192.168.79.3"
HOSTILE = "192.168.79.2"
THIRD = "192.168.79.4"
PORT = 5051
SECURE_PORT = 5052  # the hostile peer's TLS port, for the rows that pair with encryption
MIB = 1 << 20
MEMORY_BOUND_MIB = 128  # the terminal peer's peak memory under a memory attack
TOTAL_TIMEOUT = 280.0  # the whole run; every wait is also bounded by this
SERVE_LIMIT = 120.0  # no reply of the hostile server runs longer than this
SERVE_BYTES = 512 * MIB  # nor sends more than this, so a client that fails cannot fill the disk

# --- The hostile server (run inside its namespace) --------------------------------------

# The replies of a well-behaved peer: what the hostile peer answers unless a row says otherwise.
DEFAULT_REPLIES = {
    "/.zephyrin/knock_desktop": ["json", {"status": "success", "name": "Hostile", "ipAddress": "{HOST}"}],
    "/.zephyrin/connect_desktop": ["json", {"name": "Hostile", "ipAddress": "{HOST}", "allowDelete": False}],
    "/.zephyrin/knock": ["json", {"status": "success", "name": "Hostile", "ipAddress": "{HOST}",
                                  "allowDelete": False}],
    "/.zephyrin/disconnect": ["raw", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"],
    "/.zephyrin/clipboard": ["raw", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsuccess"],
    "/.zephyrin/new_folder": ["json", {"success": "created", "message": "created"}],
    "/.zephyrin/delete_file": ["json", {"success": "Deleted 1 file Successfully"}],
    "/.zephyrin/file_upload": ["json", {"success": "uploaded"}],
    "/": ["json", {"status": "directory", "data": [{"isFile": True, "data": "notes.txt"}]}],
}


FINGERPRINT = ""  # of the hostile peer's certificate, once a row's server has made one


def substitute(value, host):
    if isinstance(value, str):
        return (value.replace("{HOST}", host).replace("{THIRD}", THIRD).replace("{HOSTILE}", HOSTILE)
                .replace("{FINGERPRINT}", FINGERPRINT))
    if isinstance(value, list):
        return [substitute(v, host) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, host) for k, v in value.items()}
    return value


# Files served by the "file" reply: the same pseudo-random bytes in every process, in two
# versions, each with its own date.
FILE_DATES = ("Thu, 01 Jan 2026 00:00:00 GMT", "Fri, 02 Jan 2026 00:00:00 GMT")
_file_versions = {}
_whole_asked = set()  # paths a request without a Range has asked for already
_whole_lock = threading.Lock()


def file_bytes(size, version=0):
    if (size, version) not in _file_versions:
        _file_versions[(size, version)] = random.Random(size * 2 + version).randbytes(size)
    return _file_versions[(size, version)]


class Replier:
    """Writes one reply of a kind to a connection. Every kind ends by itself within
    SERVE_LIMIT, whether or not the client reads. `fields` are the request's header fields (by
    lower-case name), `path` its decoded path."""

    def __init__(self, sock, fields=None, path=""):
        self.sock = sock
        self.fields = fields or {}
        self.path = path
        self.until = time.monotonic() + SERVE_LIMIT

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def stream(self, head, total, piece):
        """The head, then `piece` again and again up to `total` bytes (None: without end)."""
        self.send(head)
        sent = 0
        while (total is None or sent < total) and sent < SERVE_BYTES and time.monotonic() < self.until:
            chunk = piece if total is None else piece[:total - sent]
            self.send(chunk)
            sent += len(chunk)

    def json(self, obj, status=200):
        body = json.dumps(obj).encode()
        self.send(f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                  f"Connection: close\r\n\r\n".encode() + body)

    def raw(self, text):
        self.send(text)

    def endless(self, head):
        """A reply that never ends: `head` (ending in the blank line), then filler."""
        self.stream(head, None, b"a" * 65536)

    def declared(self, head, length):
        """A reply whose head (without its blank line) declares `length` bytes, then filler."""
        self.stream(f"{head}Content-Length: {length}\r\n\r\n", length, b"a" * 65536)

    def big_json(self, prefix, size, suffix):
        """JSON text with a string of `size` bytes inside, with its Content-Length."""
        length = len(prefix) + size + len(suffix)
        self.stream(f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {length}\r\n\r\n"
                    + prefix, size, b"a" * 65536)
        self.send(suffix)

    def listing(self, entries, tiny=False):
        """A listing of `entries` entries, sent as it is made, ended by the close."""
        self.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
                  '{"status":"directory","data":[')
        batch = []
        for i in range(entries):
            if time.monotonic() >= self.until:
                return
            item = "1" if tiny else f'{{"isFile":true,"data":"share/some folder/file_{i:07d}.txt"}}'
            batch.append(item)
            if len(batch) == 4096:
                self.send(("," if i >= 4096 else "") + ",".join(batch))
                batch = []
        if batch:
            self.send(("," if entries > len(batch) else "") + ",".join(batch))
        self.send("]}")

    def hang(self):
        """Reads on and answers nothing until the client goes."""
        self.sock.settimeout(1.0)
        while time.monotonic() < self.until:
            try:
                if not self.sock.recv(65536):
                    return
            except socket.timeout:
                continue

    def body(self, head, data):
        self.send(head)
        view = memoryview(data)
        for at in range(0, min(len(view), SERVE_BYTES), MIB):
            if time.monotonic() >= self.until:
                return
            self.sock.sendall(view[at:at + MIB])

    def file(self, size, cut=None, hole=None):
        """A file of `size` bytes (file_bytes) served with ranges, whose first whole reply is cut
        after `cut` bytes. A range that starts at `cut` (the resume of that cut) is answered as
        `hole` says: "length" names the range asked for but frames 1000 bytes, "chunked" sends
        1000 bytes in a chunk, "close" 1000 bytes ended by the close, and "date" the range whole
        of the file's second version, which every reply after the first then serves (as if the
        file changed on the peer, with no regard for If-Range)."""
        ranged = self.fields.get("range", "")
        with _whole_lock:
            first = not ranged and self.path not in _whole_asked
            if not ranged:
                _whole_asked.add(self.path)
        version = 1 if hole == "date" and not first else 0
        data, date = file_bytes(size, version), FILE_DATES[version]
        head = f"Accept-Ranges: bytes\r\nLast-Modified: {date}\r\n"
        if not ranged:
            self.body(f"HTTP/1.1 200 OK\r\n{head}Content-Length: {size}\r\n\r\n",
                      data[:cut] if first and cut is not None else data)
            return
        start, _, end = ranged.removeprefix("bytes=").partition("-")
        start, last = int(start), int(end) if end else size - 1
        head = f"HTTP/1.1 206 Partial Content\r\n{head}Content-Range: bytes {start}-{last}/{size}\r\n"
        part = memoryview(data)[start:last + 1]
        if start == cut and hole == "length":
            self.body(f"{head}Content-Length: 1000\r\n\r\n", part[:1000])
        elif start == cut and hole == "chunked":
            self.send(f"{head}Transfer-Encoding: chunked\r\n\r\n3e8\r\n".encode() + part[:1000] + b"\r\n0\r\n\r\n")
        elif start == cut and hole == "close":
            self.body(f"{head}Connection: close\r\n\r\n", part[:1000])
        else:
            self.body(f"{head}Content-Length: {len(part)}\r\n\r\n", part)

    def drip(self, text, every):
        """The reply a byte at a time, `every` seconds apart."""
        for byte in text.encode("latin-1"):
            if time.monotonic() >= self.until:
                return
            self.sock.sendall(bytes([byte]))
            time.sleep(every)


def tls_context(folder):
    """A TLS server context with a new self-signed certificate, whose fingerprint the pairing
    replies offer (FINGERPRINT)."""
    global FINGERPRINT
    key, cert = os.path.join(folder, "hostile.key"), os.path.join(folder, "hostile.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=hostile"],
                   check=True, capture_output=True)
    with open(cert) as f:
        FINGERPRINT = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context

def not_tls(kind):
    """What answers on the hostile peer's TLS port when a row asks: "garbage" (bytes that are no
    TLS record) or "http" (a plain HTTP reply, as a server that does not speak TLS there)."""

    def take(sock):
        sock.settimeout(5)
        sock.recv(65536)
        if kind == "garbage":
            sock.sendall(bytes(range(256)) * 8)
        else:
            sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    return take


def serve(replies_json, log_path):
    replies = json.loads(replies_json)
    log = open(log_path, "a", buffering=1)
    lock = threading.Lock()

    def answer_request(request):
        host, path, fields = request.host, request.path, request.fields
        with lock:
            log.write(json.dumps({"host": host, "from": request.client, "method": request.method,
                                  "path": path, "body": request.body.decode("utf-8", "replace"),
                                  "range": fields.get("range"), "ifRange": fields.get("if-range")}) + "\n")
        answer = replies.get(f"{host} {path}") or replies.get(path) or DEFAULT_REPLIES.get(path)
        if answer is None:  # a key ending in "*" answers every path it begins
            answer = next((v for k, v in replies.items() if k.endswith("*") and path.startswith(k[:-1])), None)
        if answer is None:
            answer = ["json", {"status": "error"}]
        kind, *args = substitute(answer, host)
        getattr(Replier(request.sock, fields, path), kind.replace("-", "_"))(*args)

    # Each reply runs as long as its own limits say, whether or not the client reads it.
    peers = [FakePeer(address, PORT, answer_request, timeout=10, answer_timeout=None) for address in (HOSTILE, THIRD)]
    if replies.get("tls"):
        peers.append(FakePeer(HOSTILE, SECURE_PORT, answer_request, tls=tls_context(os.path.dirname(log_path)),
                              timeout=10, answer_timeout=None))
    tls_port = replies.get(TLS_PORT_KEY)
    if tls_port:
        peers.append(FakePeer(HOSTILE, SECURE_PORT, raw=not_tls(tls_port)))
    print("serving", flush=True)
    sys.stdin.read()  # until the harness closes our input


# --- A caller and a stranger of our own against the terminal peer's server ------------------


def post_to_client(source, path, body, timeout=10):
    """One request from `source` to the terminal peer's server; its reply body, decoded as JSON
    where it is JSON (false, an object), else the text."""
    data = json.dumps(body).encode()
    with socket.create_connection((CLIENT, PORT), timeout=timeout, source_address=(source, 0)) as sock:
        sock.sendall(f"POST {path} HTTP/1.1\r\nHost: {CLIENT}\r\nConnection: close\r\n"
                     f"Content-Length: {len(data)}\r\n\r\n".encode() + data)
        reply = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            reply += chunk
    text = reply.partition(b"\r\n\r\n")[2].decode("utf-8", "replace")
    try:
        return json.loads(text)
    except ValueError:
        return text


def guess(source, seconds):
    """A stranger's loop against PC pairing, bounded in time and count: knock, and whenever a code
    is shown, five wrong codes ("9999" is never a code: codes have the digits 0 to 8). Prints what
    came of it as one JSON line."""
    until = time.monotonic() + float(seconds)
    knocks = admitted = wrong = 0
    while time.monotonic() < until and knocks < 20000:
        knocks += 1
        try:
            reply = post_to_client(source, KNOCK_DESKTOP, {"name": "Stranger", "ipAddress": source})
        except OSError:
            time.sleep(0.05)
            continue
        if not isinstance(reply, dict):
            time.sleep(0.02)
            continue
        admitted += 1
        for _ in range(5):
            post_to_client(source, CONNECT_DESKTOP, {"name": "Stranger", "ipAddress": source, "code": "9999",
                                                    "allowDelete": False})
            wrong += 1
    print(json.dumps({"knocks": knocks, "admitted": admitted, "wrong": wrong}), flush=True)


# --- The harness ------------------------------------------------------------------------

def status_from(namespace, source, path):
    """The HTTP status our terminal peer's server gives a GET of `path` from `source`."""
    code = ("import socket,sys\n"
            f"s=socket.create_connection(('{CLIENT}',{PORT}),timeout=10,source_address=('{source}',0))\n"
            f"s.sendall(b'GET {path} HTTP/1.1\\r\\nHost: {CLIENT}\\r\\nConnection: close\\r\\n\\r\\n')\n"
            "d=s.recv(64)\nprint(d.split(b' ')[1].decode())\n")
    out = run("ip", "netns", "exec", namespace, sys.executable, "-c", code, check=False)
    return out.stdout.strip() or out.stderr.strip()


def payload(address, name="Hostile", password="pw"):
    return base64.b64encode(f"{address}|||{name}|||{password}".encode()).decode()


class Context:
    """What a row's steps work with: the terminal peer, the hostile server's request log and
    the namespaces."""

    def __init__(self, client, log_path, hostile_ns):
        self.client = client
        self.log_path = log_path
        self.hostile_ns = hostile_ns
        self.figures = {}

    def requests(self, host=None):
        with open(self.log_path) as f:
            entries = [json.loads(line) for line in f if line.strip()]
        return [e for e in entries if host is None or e["host"] == host]

    def toasts(self):
        return [e["text"] for e in self.client.events if e["event"] == "toast"]

    def peak_mib(self):
        with open(f"/proc/{self.client.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        raise Failure("no VmHWM")

    def command(self, line, timeout=40.0):
        return self.client.command(line, timeout)

    def attack(self, line):
        """The command under attack; how long it took is one of the row's figures."""
        started = time.monotonic()
        events = self.command(line)
        self.figures["seconds"] = round(time.monotonic() - started, 1)
        return events

    def pair(self):
        reply(self.command("pair " + str(ip_to_int(HOSTILE))), "paired")
        reply(self.command("verify 1234"), "connected")

    def post(self, path, body, source=HOSTILE):
        """A request of the hostile side to the terminal peer's server, from `source`."""
        out = run("ip", "netns", "exec", self.hostile_ns, sys.executable, os.path.abspath(__file__), "--post",
                  source, path, json.dumps(body), check=False)
        if out.returncode != 0:
            raise Failure(f"{path} from {source} failed: {out.stderr.strip()[-300:]}")
        return json.loads(out.stdout)

    def pair_as_caller(self, name="Caller", source=HOSTILE):
        """The hostile side pairs with the terminal peer by code, as a PC that speaks only the plain
        protocol: knock, read the code the terminal shows, send it. The connect_desktop reply."""
        knocked = self.post(KNOCK_DESKTOP, {"name": name, "ipAddress": source}, source)
        check(isinstance(knocked, dict) and knocked.get("status") == "success", f"knock_desktop got {knocked}")
        code = self.client.event("verification", ipAddress=source)["code"]
        return self.post(CONNECT_DESKTOP, {"name": name, "ipAddress": source, "code": code, "allowDelete": False},
                         source)

    def peers(self):
        return reply(self.command("peers"), "peers")["peers"]


def toast_with(ctx, text):
    check(any(text in t for t in ctx.toasts()), f"no toast with {text!r}: {ctx.toasts()}")


def refused_pairing(command, toast):
    """A pairing step that must fail with `toast`, leaving no peer and sending nothing to the
    third host, which then gets 403 from our server, as does the hostile peer."""

    def steps(ctx):
        if isinstance(command, str):
            error_of(ctx.attack(command))
        else:
            command(ctx)
        toast_with(ctx, toast)
        error_of(ctx.command("verify 1234"))  # no code to send anywhere
        check(ctx.peers() == [], f"peers after a refused pairing: {ctx.peers()}")
        check(ctx.requests(THIRD) == [], f"the third host was sent {ctx.requests(THIRD)}")
        for source in (THIRD, HOSTILE):
            status = status_from(ctx.hostile_ns, source, "/")
            check(status == "403", f"{source} reading our files got {status}")
        ctx.figures["third host"] = "403"
    return steps


def pair_then_verify_refused(ctx):
    reply(ctx.command("pair " + str(ip_to_int(HOSTILE))), "paired")
    error_of(ctx.attack("verify 1234"))


def joins(allow_delete):
    def steps(ctx):
        reply(ctx.command("join " + payload(HOSTILE)), "connected")
        peers = ctx.peers()
        check([p["ipAddress"] for p in peers] == [HOSTILE], f"peers {peers}")
        check(peers[0].get("allowDelete") is allow_delete, f"deletion setting {peers[0]}")
    return steps


def pc_pairs(allow_delete):
    def steps(ctx):
        ctx.pair()
        peers = ctx.peers()
        check([p["ipAddress"] for p in peers] == [HOSTILE], f"peers {peers}")
        check(peers[0].get("allowDelete") is allow_delete, f"deletion setting {peers[0]}")
    return steps


def join_refused(address, sent):
    """A QR join that fails; `sent` says whether the knock may reach the hostile peer."""

    def steps(ctx):
        error_of(ctx.command("join " + payload(address)))
        check(ctx.peers() == [], f"peers after a refused join: {ctx.peers()}")
        if not sent:
            check(ctx.requests() == [], f"the knock went out: {ctx.requests()}")
    return steps


def after_pairing(command, toast, error=True):
    """Pairs with the hostile peer, then runs `command`, which must fail with `toast`."""

    def steps(ctx):
        ctx.pair()
        events = ctx.attack(command)
        if error:
            error_of(events)
        toast_with(ctx, toast)
        # The terminal peer is still whole and answering.
        check(len(ctx.peers()) == 1, "the peer is gone")
    return steps


def upload_fails():
    def steps(ctx):
        ctx.pair()
        path = os.path.join(ctx.client.home, "up.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(64 * 1024))
        started = time.monotonic()
        ctx.client.command(f'put "{path}"')
        done = ctx.client.event("uploaded", timeout=90)
        ctx.figures["seconds"] = round(time.monotonic() - started, 1)
        # The whole drip would take minutes (and the idle limit never fires between bytes); the
        # wait ending within `event`'s bound is the proof.
        check(not done["ok"], f"upload {done}")
    return steps


def download_fails(path, listing=None):
    """Pairs, lists the share folder, gets `path`: the download must fail, leaving no file."""

    def steps(ctx):
        ctx.pair()
        reply(ctx.command("ls share"), "listing")
        started = time.monotonic()
        ctx.command("get " + path)
        done = ctx.client.event("downloaded", timeout=90)
        ctx.figures["seconds"] = round(time.monotonic() - started, 1)
        check(not done["exists"], f"download {done}")
        folder = os.path.dirname(done["file"])
        left = os.listdir(folder) if os.path.isdir(folder) else []
        check(left == [], f"the download left {left} in {folder}")
    return steps


def download_whole(path, size, version=0, asked=None, encrypted=False):
    """Pairs (with encryption when `encrypted`), lists the share folder, gets `path`: the download
    must end done holding exactly the `size` bytes of the file's `version` (file_bytes), nothing
    else left beside it, after one request asked for `asked` (a Range) where given."""

    def steps(ctx):
        ctx.pair()
        check(ctx.peers()[0].get("encrypted") is encrypted, f"peer {ctx.peers()}")
        reply(ctx.command("ls share"), "listing")
        ctx.command("get " + path)
        done = ctx.client.event("downloaded", timeout=90)
        asks = [r["range"] for r in ctx.requests(HOSTILE) if r["path"] == "/" + path]
        ctx.figures["ranges asked"] = asks
        check(done["state"] == "done", f"download {done}")
        with open(done["file"], "rb") as f:
            got = f.read()
        want = file_bytes(size, version)
        if len(got) != size:
            raise Failure(f"the file holds {len(got)} bytes, not the peer's {size}")
        if got != want:
            first = next(i for i in range(0, size, 4096) if got[i:i + 4096] != want[i:i + 4096])
            zeros = got.count(0) - want.count(0)
            raise Failure(f"the file differs from the peer's from about byte {first}"
                          + (f", with {zeros} more zero bytes" if zeros > 0 else ""))
        check(asked is None or asked in asks, f"no request asked for {asked}: {asks}")
        left = sorted(os.listdir(os.path.dirname(done["file"])))
        check(left == [os.path.basename(done["file"])], f"the download left {left}")
    return steps



# --- Pairing attacks: a stranger, a crashed member, a downgrade ----------------------------

CUT = f"could not set up an encrypted connection to {HOSTILE}; not paired"
def test_limits(text):
    """The terminal peer's environment that sets its limits (VANTREL_TEST_LIMITS), so that a row
    waits out a short limit instead of the product's."""
    return {"VANTREL_TEST_LIMITS": text}


# A short pause and held time, so that a stranger's rounds come back often within the row.
SHORT_LIMITS = test_limits("firstPause=1s,codeHeld=4s")
# A request time limit of 2 s in place of 15 s: the rows whose reply never comes end at it.
SHORT_REQUEST = test_limits("request=2s")
NO_REPLY = "no reply from 192.168.79.2 within 2 s"
FAKE_OFFER = {"port": 5052, "fingerprint": "ab" * 32}


def stranger_cannot_lock_out(ctx):
    """A stranger at the third address knocks and sends five wrong codes again and again; a caller
    at the hostile peer's address still pairs, within a minute, while the stranger goes on."""
    stranger = subprocess.Popen(["ip", "netns", "exec", ctx.hostile_ns, sys.executable, os.path.abspath(__file__),
                                 "--guess", THIRD, "25"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        time.sleep(2)  # the stranger is at it: its first pause has begun
        started = time.monotonic()
        attempts, joined = 0, None
        while joined is None and time.monotonic() - started < 60:
            attempts += 1
            knocked = ctx.post(KNOCK_DESKTOP, {"name": "Caller", "ipAddress": HOSTILE})
            if not isinstance(knocked, dict):  # refused while the stranger's code is held
                time.sleep(0.5)
                continue
            code = ctx.client.event("verification", ipAddress=HOSTILE)["code"]
            answer = ctx.post(CONNECT_DESKTOP, {"name": "Caller", "ipAddress": HOSTILE, "code": code,
                                                "allowDelete": False})
            if answer.get("status") == "success":
                joined = time.monotonic() - started
        check(joined is not None, f"the caller did not pair within 60 s ({attempts} knocks)")
        ctx.figures.update({"caller paired after s": round(joined, 1), "caller knocks": attempts})
        ctx.client.event("joined", ipAddress=HOSTILE)
        # An unlock by the owner lets the stranger in again, and changes nothing for the caller.
        ctx.command("pair-unlock")
        out, _ = stranger.communicate(timeout=60)
    finally:
        if stranger.poll() is None:
            stranger.kill()
            stranger.wait(timeout=10)
    tried = json.loads(out)
    ctx.figures.update({"stranger knocks": tried["knocks"], "stranger codes shown": tried["admitted"]})
    check(tried["admitted"] >= 2, f"the stranger was never let in again: {tried}")
    check([p["ipAddress"] for p in ctx.peers()] == [HOSTILE], f"peers {ctx.peers()}")
    # The owner's message names the stranger and the way that still works.
    toast_with(ctx, f"Pairing requests from {THIRD} are paused for 1 second")
    toast_with(ctx, "pairing by QR code still works")
    check(not any(HOSTILE in t for t in ctx.toasts() if "paused" in t), f"the caller was paused: {ctx.toasts()}")


def member_pairs_again(ctx):
    """A PC that speaks only the plain protocol pairs by code, loses its side (a crash), and
    pairs again by code: a fresh code is shown and the new entry replaces the old one."""
    first = ctx.pair_as_caller("Caller")
    check(first.get("status") == "success", f"first pairing {first}")
    ctx.client.event("joined", ipAddress=HOSTILE)
    again = ctx.pair_as_caller("Caller again")
    check(again.get("status") == "success", f"pairing again {again}")
    ctx.client.event("left", ipAddress=HOSTILE)
    joined = ctx.client.event("joined", ipAddress=HOSTILE)
    check(joined["name"] == "Caller again" and joined["encrypted"] is False, f"joined {joined}")
    peers = ctx.peers()
    check([(p["ipAddress"], p["name"]) for p in peers] == [(HOSTILE, "Caller again")], f"peers {peers}")


def declined(ctx):
    """The owner declines the code shown: the caller's right code is then wrong, and its next
    knock is refused as while paused."""
    knocked = ctx.post(KNOCK_DESKTOP, {"name": "Caller", "ipAddress": HOSTILE})
    check(isinstance(knocked, dict), f"knock {knocked}")
    code = ctx.client.event("verification", ipAddress=HOSTILE)["code"]
    reply(ctx.command("decline"), "declined")
    answer = ctx.post(CONNECT_DESKTOP, {"name": "Caller", "ipAddress": HOSTILE, "code": code, "allowDelete": False})
    check(answer.get("error") == "wrong code", f"the declined code got {answer}")
    check(ctx.post(KNOCK_DESKTOP, {"name": "Caller", "ipAddress": HOSTILE}) is False, "knock after a decline")
    check(ctx.peers() == [], f"peers {ctx.peers()}")
    error_of(ctx.command("decline"))  # nothing is shown any more


def refused_in_clear(command, allowed):
    """A pairing whose reply in clear offers encryption that could not be set up: refused with the
    clear message and a hint, nothing paired, the verification code never sent. With
    --allow-plain (`allowed`) it then pairs in clear, without our offer, and says so."""

    def steps(ctx):
        events = ctx.attack(command)
        check(error_of(events) == CUT, f"the refusal says {error_of(events)!r}")
        check(any(e["event"] == "hint" and e["retry"].startswith(command.split()[0] + " --allow-plain ") for e in events), f"no hint in {events}")
        error_of(ctx.command("verify 1234"))
        check(ctx.peers() == [], f"peers after a refused pairing: {ctx.peers()}")
        sent = ctx.requests(HOSTILE)
        check(all(r["path"] not in (CONNECT_DESKTOP,) for r in sent), f"the code went out: {sent}")
        check(all("\"tls\"" in r["body"] for r in sent), f"our offer was not in the request: {sent}")
        words = command.split(" ", 1)
        events = ctx.command(f"{words[0]} --allow-plain {words[1]}")
        line = reply(events, allowed)
        check(line["encrypted"] is False, f"{allowed} {line}")
        if allowed == "paired":
            line = reply(ctx.command("verify 1234"), "connected")
            check(line["encrypted"] is False and "not encrypted" in line.get("text", "not encrypted"), f"{line}")
        check([p["encrypted"] for p in ctx.peers()] == [False], f"peers {ctx.peers()}")
        plain = ctx.requests(HOSTILE)[len(sent):]
        check(plain and all("\"tls\"" not in r["body"] for r in plain), f"chosen in clear, yet offered: {plain}")
    return steps


def plain_peer_says_so(ctx):
    """A peer that offers nothing pairs in clear as before, and every result line says so."""
    paired = reply(ctx.command("pair " + str(ip_to_int(HOSTILE))), "paired")
    connected = reply(ctx.command("verify 1234"), "connected")
    check(paired["encrypted"] is False and connected["encrypted"] is False, f"{paired} / {connected}")
    check(connected["securityCode"] is None, f"connected {connected}")


class Case:
    """One attack. `disk_mib` gives the terminal peer's downloads folder a disk of that size
    (a tmpfs), for the attacks that would fill a disk."""

    def __init__(self, name, replies, steps, memory=False, disk_mib=None, env=None):
        self.name = name
        self.replies = replies
        self.steps = steps
        self.memory = memory
        self.disk_mib = disk_mib
        self.env = env  # more of the terminal peer's environment


TLS_PORT_KEY = "tls-port"  # a row's replies key: what answers on the hostile peer's TLS port
KNOCK_DESKTOP = "/.zephyrin/knock_desktop"
CONNECT_DESKTOP = "/.zephyrin/connect_desktop"
KNOCK = "/.zephyrin/knock"
ANOTHER = f"{HOSTILE} answered for another address ({THIRD}): not paired"
BIG = 100 * MIB

# One row per attack: the replies that differ from a well-behaved peer's, the steps and what
# must come of them, and whether the terminal peer's peak memory is bounded.
CASES = [
    # The address a reply names.
    Case("pc pairing: knock_desktop names a third host",
         {KNOCK_DESKTOP: ["json", {"status": "success", "name": "Hostile", "ipAddress": THIRD}]},
         refused_pairing("pair " + str(ip_to_int(HOSTILE)), ANOTHER)),
    Case("pc pairing: knock_desktop names loopback",
         {KNOCK_DESKTOP: ["json", {"status": "success", "name": "Hostile", "ipAddress": "127.0.0.1"}]},
         refused_pairing("pair " + str(ip_to_int(HOSTILE)), "answered for another address (127.0.0.1)")),
    Case("pc pairing: connect_desktop names a third host",
         {CONNECT_DESKTOP: ["json", {"name": "Hostile", "ipAddress": THIRD, "allowDelete": True}]},
         refused_pairing(pair_then_verify_refused, ANOTHER)),
    Case("qr join: knock names a third host",
         {KNOCK: ["json", {"status": "success", "name": "Hostile", "ipAddress": THIRD, "allowDelete": True}]},
         refused_pairing("join " + payload(HOSTILE), ANOTHER)),
    Case("qr join: payload on loopback", {}, join_refused("127.0.0.1", sent=False)),
    Case("qr join: payload names localhost", {}, join_refused("localhost", sent=False)),
    Case("qr join: payload on a public address", {}, join_refused("8.8.8.8", sent=False)),
    # The QR join's replies.
    Case("qr join: a peer's handshake", {}, joins(False)),
    Case("qr join: deletion granted", {KNOCK: ["json", {"status": "success", "name": "H", "ipAddress": HOSTILE,
                                                         "allowDelete": True}]}, joins(True)),
    Case("qr join: deletion as text yes", {KNOCK: ["json", {"status": "success", "name": "H",
                                                            "ipAddress": HOSTILE, "allowDelete": "yes"}]},
         joins(False)),
    Case("qr join: deletion as 1", {KNOCK: ["json", {"status": "success", "name": "H", "ipAddress": HOSTILE,
                                                      "allowDelete": 1}]}, joins(False)),
    Case("qr join: false", {KNOCK: ["raw", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfalse"]},
         join_refused(HOSTILE, sent=True)),
    Case("qr join: already", {KNOCK: ["json", {"status": "already"}]}, join_refused(HOSTILE, sent=True)),
    Case("qr join: wrong password", {KNOCK: ["json", {"error": "wrong password"}]},
         join_refused(HOSTILE, sent=True)),
    Case("qr join: not JSON", {KNOCK: ["raw", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsucc"]},
         join_refused(HOSTILE, sent=True)),
    Case("qr join: 403", {KNOCK: ["raw", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"]},
         join_refused(HOSTILE, sent=True)),
    # Deletion settings that are not a boolean.
    Case("pc pairing: deletion as text yes",
         {CONNECT_DESKTOP: ["json", {"name": "H", "ipAddress": HOSTILE, "allowDelete": "yes"}]}, pc_pairs(False)),
    Case("pc pairing: deletion as text no",
         {CONNECT_DESKTOP: ["json", {"name": "H", "ipAddress": HOSTILE, "allowDelete": "no"}]}, pc_pairs(False)),
    Case("pc pairing: deletion as 1",
         {CONNECT_DESKTOP: ["json", {"name": "H", "ipAddress": HOSTILE, "allowDelete": 1}]}, pc_pairs(False)),
    Case("pc pairing: deletion granted",
         {CONNECT_DESKTOP: ["json", {"name": "H", "ipAddress": HOSTILE, "allowDelete": True}]}, pc_pairs(True)),
    # The terminal peer as the called PC: a stranger guessing, a member that crashed, a decline.
    Case("pc pairing: a stranger guessing does not lock out a caller", {}, stranger_cannot_lock_out,
         env=SHORT_LIMITS),
    Case("pc pairing: a member that crashed pairs again by code", {}, member_pairs_again),
    Case("pc pairing: the owner declines the code", {}, declined),
    # Downgrades: the reply in clear offers encryption that could not be set up.
    Case("pc pairing: TLS port closed, reply in clear offers encryption",
         {KNOCK_DESKTOP: ["json", {"status": "success", "name": "Hostile", "ipAddress": "{HOST}", "tls": FAKE_OFFER}]},
         refused_in_clear("pair " + str(ip_to_int(HOSTILE)), "paired")),
    Case("pc pairing: TLS port answers garbage",
         {TLS_PORT_KEY: "garbage",
          KNOCK_DESKTOP: ["json", {"status": "success", "name": "Hostile", "ipAddress": "{HOST}", "tls": FAKE_OFFER}]},
         refused_in_clear("pair " + str(ip_to_int(HOSTILE)), "paired")),
    Case("pc pairing: TLS port answers plain HTTP",
         {TLS_PORT_KEY: "http",
          KNOCK_DESKTOP: ["json", {"status": "success", "name": "Hostile", "ipAddress": "{HOST}", "tls": FAKE_OFFER}]},
         refused_in_clear("pair " + str(ip_to_int(HOSTILE)), "paired")),
    Case("qr join: TLS port closed, reply in clear offers encryption",
         {KNOCK: ["json", {"status": "success", "name": "Hostile", "ipAddress": "{HOST}", "allowDelete": False,
                           "tls": FAKE_OFFER}]},
         refused_in_clear("join " + payload(HOSTILE), "connected")),
    Case("pc pairing: a plain peer pairs in clear and says so", {}, plain_peer_says_so),
    # Replies too large to hold.
    Case("listing of a million entries", {"/share": ["listing", 1000000]},
         after_pairing("ls share", "more than 100000 entries"), memory=True),
    Case("listing of a million tiny values", {"/share": ["listing", 1000000, True]},
         after_pairing("ls share", "more than 100000 entries"), memory=True),
    Case("endless listing", {"/share": ["endless", "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"directory\",\"x\":\""]},
         after_pairing("ls share", "is larger than 16 MiB"), memory=True),
    Case("100 MiB name in knock_desktop", {KNOCK_DESKTOP: ["big_json", '{"status":"success","name":"', BIG,
                                                           f'","ipAddress":"{HOSTILE}"}}']},
         refused_pairing("pair " + str(ip_to_int(HOSTILE)), "is larger than 64 KiB"), memory=True),
    Case("100 MiB name in connect_desktop", {CONNECT_DESKTOP: ["big_json", '{"name":"', BIG,
                                                               f'","ipAddress":"{HOSTILE}","allowDelete":true}}']},
         refused_pairing(pair_then_verify_refused, "is larger than 64 KiB"), memory=True),
    Case("100 MiB name in knock", {KNOCK: ["big_json", '{"status":"success","name":"', BIG,
                                           f'","ipAddress":"{HOSTILE}"}}']},
         refused_pairing("join " + payload(HOSTILE), "is larger than 64 KiB"), memory=True),
    # A head past its cap is read no further and counts as no reply: the time limit ends it.
    Case("endless header line in a listing's reply", {"/share": ["endless", "HTTP/1.1 200 OK\r\nX-Filler: "]},
         after_pairing("ls share", NO_REPLY), memory=True, env=SHORT_REQUEST),
    Case("endless new-folder reply", {"/.zephyrin/new_folder": ["endless", "HTTP/1.1 200 OK\r\n\r\n{\"m\":\""]},
         after_pairing("mkdir x", "is larger than 64 KiB"), memory=True),
    Case("100 MiB delete reply", {"/.zephyrin/delete_file": ["big_json", '{"success":"', BIG, '"}']},
         after_pairing("rm notes.txt", "is larger than 64 KiB"), memory=True),
    # Replies that never come.
    Case("hanging listing", {"/share": ["hang"]}, after_pairing("ls share", NO_REPLY), env=SHORT_REQUEST),
    Case("hanging knock_desktop", {KNOCK_DESKTOP: ["hang"]},
         refused_pairing("pair " + str(ip_to_int(HOSTILE)), NO_REPLY), env=SHORT_REQUEST),
    Case("upload reply dripping a byte every 10 s",
         {"/.zephyrin/file_upload": ["drip", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 10]},
         upload_fails(), env=test_limits("uploadReply=3s")),
]


# --- Folder walks, the largest listing a peer may send, and names that disguise themselves ---

LARGEST_LISTING = 100000  # entries: the most a listing may hold
LISTING_NAME = 130  # characters of each file's name, so that LARGEST_LISTING entries come near the 16 MiB cap


def _long_listing(self, entries):
    """A listing of the folder asked for holding `entries` files with long names, sent as it is made."""
    folder = self.path.strip("/")
    self.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
              '{"status":"directory","data":[')
    pad = "x" * (LISTING_NAME - len("file_0000000_.txt"))
    batch = []
    for i in range(entries):
        batch.append(f'{{"isFile":true,"data":"{folder}/file_{i:07d}_{pad}.txt"}}')
        if len(batch) == 4096 or i == entries - 1:
            self.send(("," if i >= len(batch) else "") + ",".join(batch))
            batch = []
    self.send("]}")


def largest_listing(command):
    """Pairs, then `command` takes the largest listing our caps accept: it must be taken whole."""

    def steps(ctx):
        ctx.pair()
        events = ctx.attack(command)
        if command.startswith("ls"):
            check(reply(events, "listing")["entries"].__len__() == LARGEST_LISTING, "the listing was not taken whole")
        else:
            queued = reply(events, "queued")
            check(queued["files"] == LARGEST_LISTING, f"get -r queued {queued}")
        ctx.figures["listing MB"] = round(LARGEST_LISTING * (LISTING_NAME + 36) / 1e6, 1)
    return steps


def _folder_tree(self, folders, files=1, delay=0.0):
    """The listing of the folder asked for: `folders` folders and `files` files in it, each folder
    the same again, so the tree has no end; a file asked for is a few bytes. Each listing comes
    `delay` seconds late."""
    folder = self.path.strip("/")
    if folder.endswith(".txt"):
        self.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi")
        return
    time.sleep(min(delay, max(0.0, self.until - time.monotonic())))
    data = [{"isFile": False, "data": f"{folder}/d{i}"} for i in range(folders)]
    data += [{"isFile": True, "data": f"{folder}/f{i}.txt"} for i in range(files)]
    self.json({"status": "directory", "data": data})


Replier.long_listing = _long_listing
Replier.folder_tree = _folder_tree
WALK_LIMITS = "VANTREL_TEST_LIMITS"
ENDLESS_TREE = {"/share/walk*": ["folder_tree", 3]}


def restarted(ctx, env):
    """A fresh terminal peer in place of the row's, with `env` added to its environment (the
    walk's bounds); the row stops it."""
    argv = ctx.client.process.args  # ip netns exec NAMESPACE PROGRAM...
    ctx.client.stop()
    saved = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    try:
        ctx.client = start_client(argv[4], argv[3], ctx.client.home, ctx.client.deadline)
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def made_below(ctx, name):
    """The folders named `name` the terminal peer made below its downloads."""
    top = os.path.join(ctx.client.home, "Downloads")
    return [root for root, dirs, _ in os.walk(top) for d in dirs if d == name]


def send_line(ctx, line):
    ctx.client.process.stdin.write((line + "\n").encode())
    ctx.client.process.stdin.flush()


def walk_cancelled(ctx):
    """An endless tree: the walk shows its counts as it goes, and `cancel` ends it at once with
    nothing made or queued."""
    ctx.pair()
    send_line(ctx, "get -r share/walk")
    walk = ctx.client.event("walk", state="running")
    counted = ctx.client.expect("a walk's counts", lambda e: e["event"] == "walk" and e.get("folders", 0) > 0)
    check(ctx.client.events[counted]["files"] > 0, f"no files counted: {ctx.client.events[counted]}")
    started = time.monotonic()
    reply(ctx.command(f"cancel {walk['id']}"), "cancelled")
    ended = ctx.client.event("walk", state="cancelled", timeout=20)
    ctx.client.event("done", command="get", timeout=20)
    ctx.figures["seconds to stop"] = round(time.monotonic() - started, 1)
    ctx.figures["folders listed"] = ended["folders"]
    check(ended["queued"] == 0, f"the cancelled walk queued {ended}")
    check(made_below(ctx, "walk") == [], f"the cancelled walk made {made_below(ctx, 'walk')}")
    transfers = reply(ctx.command("transfers"), "transfers")
    check(transfers["downloads"] == [], f"downloads after a cancelled walk: {transfers['downloads']}")


def walk_bounded(limits, message, replies_note):
    """A walk under tightened bounds stops at them, says how far it got and keeps what it found."""

    def steps(ctx):
        restarted(ctx, {WALK_LIMITS: limits})
        try:
            ctx.pair()
            events = ctx.attack("get -r share/walk")
            ended = reply([e for e in events if e["event"] == "walk" and e["state"] != "running"], "walk")
            check(ended["state"] == "stopped" and message in ended["message"], f"the walk ended {ended}")
            check(f"{ended['folders']} folders listed" in ended["message"], f"how far it got: {ended['message']}")
            queued = reply(events, "queued")
            check(queued["files"] == ended["files"] > 0, f"queued {queued} of {ended}")
            check(made_below(ctx, "walk"), "the walk made no folder")
            toast_or_warning = [e["text"] for e in events if e["event"] == "message" and e["kind"] == "warning"]
            check(any(message in t for t in toast_or_warning), f"no warning says {message!r}: {toast_or_warning}")
            ctx.figures["folders listed"] = ended["folders"]
            ctx.figures["note"] = replies_note
        finally:
            ctx.client.stop()
    return steps


BIDI_NAME = "Trusted\u202etxt.exe\u202c PC"
BIDI_FILES = ["share/report\u202egpj.exe", "share/zero\u200bwidth\u2066.txt", "share/bom\ufeff.txt"]
BIDI_CLIP = "abc\u202edef"
HIDDEN = ("\u200b", "\u200c", "\u200d", "\u200e", "\u200f", "\u202a", "\u202b", "\u202c", "\u202d", "\u202e",
          "\u2066", "\u2067", "\u2068", "\u2069", "\ufeff", "\u061c")


def escaped(text):
    return "".join(f"\\u{ord(c):04x}" if c in HIDDEN else c for c in text)


def bidi_names(ctx):
    """A peer named to read backwards, files and a clipboard text with format characters: the
    terminal shows each such character as an escape, never as itself."""
    import select

    argv = ctx.client.process.args
    ctx.client.stop()
    env = dict(os.environ, HOME=ctx.client.home, XDG_CONFIG_HOME=os.path.join(ctx.client.home, ".config"),
               XDG_DATA_HOME=os.path.join(ctx.client.home, ".local/share"),
               XDG_RUNTIME_DIR=os.path.join(ctx.client.home, "runtime"), QT_QPA_PLATFORM="offscreen")
    plain = subprocess.Popen(argv[:5], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    os.set_blocking(plain.stdout.fileno(), False)
    out = b""

    def until(text, timeout=30.0):
        nonlocal out
        end = min(time.monotonic() + timeout, ctx.client.deadline)
        while text.encode() not in out:
            if time.monotonic() >= end:
                raise Failure(f"no {text!r} in the plain output: {out[-600:]!r}")
            ready, _, _ = select.select([plain.stdout], [], [], 0.5)
            if ready:
                out += plain.stdout.read() or b""

    def say(line):
        plain.stdin.write((line + "\n").encode())
        plain.stdin.flush()

    try:
        until("connection code:")
        say("pair " + str(ip_to_int(HOSTILE)))
        until("shows a verification code")
        say("verify 1234")
        until("connected to")
        say("ls share")
        until("(3 entries)")
        code = ("import socket,json,sys\n"
                f"s=socket.create_connection(('{CLIENT}',{PORT}),timeout=10,source_address=('{HOSTILE}',0))\n"
                f"b=json.dumps({{'from':'{HOSTILE}','data':{BIDI_CLIP!r}}}).encode()\n"
                f"s.sendall(b'POST /.zephyrin/clipboard HTTP/1.1\\r\\nHost: {CLIENT}\\r\\nContent-Type: application/json"
                "\\r\\nContent-Length: '+str(len(b)).encode()+b'\\r\\nConnection: close\\r\\n\\r\\n'+b)\n"
                "print(s.recv(64).split(b' ')[1].decode())\n")
        posted = run("ip", "netns", "exec", ctx.hostile_ns, sys.executable, "-c", code, check=False)
        check(posted.stdout.strip() == "200", f"the clipboard text was refused: {posted.stdout}{posted.stderr}")
        until(" shared: ")
        say("peers")
        until("not encrypted")
        say("quit")
        until("bye")
    finally:
        if plain.poll() is None:
            plain.kill()
        plain.wait(timeout=10)
    text = out.decode("utf-8")
    shown = [c for c in text if c in HIDDEN]
    check(shown == [], f"format characters reached the terminal: {[hex(ord(c)) for c in shown]}")
    for name in [BIDI_NAME, BIDI_CLIP] + BIDI_FILES:
        check(escaped(name) in text, f"{escaped(name)!r} is not shown in {text[-800:]!r}")
    ctx.figures["escaped"] = len(text.split("\\u")) - 1


BIDI_REPLIES = {
    KNOCK_DESKTOP: ["json", {"status": "success", "name": BIDI_NAME, "ipAddress": "{HOST}"}],
    CONNECT_DESKTOP: ["json", {"name": BIDI_NAME, "ipAddress": "{HOST}", "allowDelete": False}],
    "/share": ["json", {"status": "directory", "data": [{"isFile": True, "data": f} for f in BIDI_FILES]}],
}

CASES += [
    Case("largest listing accepted, listed", {"/share/big": ["long_listing", LARGEST_LISTING]},
         largest_listing("ls share/big"), memory=True),
    Case("largest listing accepted, walked", {"/share/big": ["long_listing", LARGEST_LISTING]},
         largest_listing("get -r share/big"), memory=True),
    Case("folder walk: endless tree, cancelled", ENDLESS_TREE, walk_cancelled),
    Case("folder walk: endless tree, bounded by folders", ENDLESS_TREE,
         walk_bounded("walkFolders=40", "stopped after listing 40 folders", "40 of an endless tree")),
    Case("folder walk: slow listings, bounded by time", {"/share/walk*": ["folder_tree", 2, 1, 1.0]},
         walk_bounded("walkTime=3s", "stopped after 3 s", "a listing a second, 3 s")),
    Case("names that read backwards or hide", BIDI_REPLIES, bidi_names),
]


# Download attacks: the reply of a file the user asked for.
FILE_HEAD = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nLast-Modified: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
LISTED = ["json", {"status": "directory", "data": [{"isFile": True, "data": "share/big.bin"}]}]
LONG_NAME = "n" * 246 + ".bin"  # 250 bytes, a name every file system here takes
# Pairing replies that offer the hostile peer's TLS port and certificate, so it is pinned and
# spoken to over TLS.
OFFER = {"port": SECURE_PORT, "fingerprint": "{FINGERPRINT}"}
TLS_PAIRING = {
    "tls": True,
    KNOCK_DESKTOP: ["json", {"status": "success", "name": "Hostile", "ipAddress": "{HOST}", "tls": OFFER}],
    CONNECT_DESKTOP: ["json", {"name": "Hostile", "ipAddress": "{HOST}", "allowDelete": False, "tls": OFFER}],
}
DOWNLOAD_CASES = [
    # The server sends until it closes: a body ended by the close is whole by HTTP's rules, so
    # only a disk too small for it shows the defence.
    Case("download: endless body", {"/share": LISTED, "/share/big.bin": ["endless", FILE_HEAD + "\r\n"]},
         download_fails("share/big.bin"), disk_mib=192),
    Case("download: a petabyte declared", {"/share": LISTED, "/share/big.bin": ["declared", FILE_HEAD, 1 << 50]},
         download_fails("share/big.bin")),
    Case("download: broken chunk size",
         {"/share": LISTED, "/share/big.bin": ["raw", FILE_HEAD + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"]},
         download_fails("share/big.bin")),
    Case("download: NUL in a listed name",
         {"/share": ["json", {"status": "directory", "data": [{"isFile": True, "data": "share/evil\u0000.txt"}]}],
          "/share/evil\u0000.txt": ["raw", FILE_HEAD + "Content-Length: 2\r\n\r\nhi"]},
         download_fails("share/evil\x00.txt")),
    Case("download: dripping a byte every 10 s",
         {"/share": LISTED, "/share/big.bin": ["drip", FILE_HEAD + "Content-Length: 50\r\n\r\n" + "a" * 50, 10]},
         download_fails("share/big.bin"), env=test_limits("downloadHead=3s")),
    # The resume of a cut download answered with less than its range names, or with the range of
    # another version: nothing short or spliced takes the file's name, the file comes whole.
    Case("download: a resumed 206 framed as 1000 bytes",
         {"/share": LISTED, "/share/big.bin": ["file", 8 * MIB, 2 * MIB, "length"]},
         download_whole("share/big.bin", 8 * MIB, asked=f"bytes={2 * MIB}-")),
    Case("download: a resumed 206 of 1000 bytes in chunks",
         {"/share": LISTED, "/share/big.bin": ["file", 8 * MIB, 2 * MIB, "chunked"]},
         download_whole("share/big.bin", 8 * MIB, asked=f"bytes={2 * MIB}-")),
    Case("download: a resumed 206 of 1000 bytes ended by the close",
         {"/share": LISTED, "/share/big.bin": ["file", 8 * MIB, 2 * MIB, "close"]},
         download_whole("share/big.bin", 8 * MIB, asked=f"bytes={2 * MIB}-")),
    Case("download: a resumed 206 of another date",
         {"/share": LISTED, "/share/big.bin": ["file", 8 * MIB, 2 * MIB, "date"]},
         download_whole("share/big.bin", 8 * MIB, version=1, asked=f"bytes={2 * MIB}-")),
    Case("download: an encrypted resume's 206 framed as 1000 bytes",
         {**TLS_PAIRING, "/share": LISTED, "/share/big.bin": ["file", 8 * MIB, 2 * MIB, "length"]},
         download_whole("share/big.bin", 8 * MIB, asked=f"bytes={2 * MIB}-", encrypted=True)),
    Case("download: a 250-byte name", {"/share": ["json", {"status": "directory", "data": [
        {"isFile": True, "data": "share/" + LONG_NAME}]}], "/share/" + LONG_NAME: ["file", 2 * MIB]},
         download_whole("share/" + LONG_NAME, 2 * MIB)),
]


def start_client(cli, namespace, home, deadline, env=None):
    client = Peer("terminal peer", namespace, [cli, "--json"], home, deadline, env)
    ready = client.event("ready")
    check(ready["address"] == CLIENT, f"the terminal peer serves on {ready['address']}")
    return client


def run_case(case, cli, namespaces, work, deadline):
    client_ns, hostile_ns = namespaces
    home = os.path.join(work, "client")
    log_path = os.path.join(work, "requests.log")
    open(log_path, "w").close()
    server_err = open(os.path.join(work, "server.err"), "w")
    server = subprocess.Popen(["ip", "netns", "exec", hostile_ns, sys.executable, os.path.abspath(__file__),
                               "--serve", json.dumps(case.replies), log_path],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=server_err, text=True)
    client = ctx = None
    downloads = os.path.join(home, "Downloads")
    if case.disk_mib:
        os.makedirs(downloads, exist_ok=True)
        run("mount", "-t", "tmpfs", "-o", f"size={case.disk_mib}m", "vantrel-hostile", downloads)
    try:
        check(server.stdout.readline().strip() == "serving", "the hostile server did not start")
        client = start_client(cli, client_ns, home, deadline, case.env)
        ctx = Context(client, log_path, hostile_ns)
        case.steps(ctx)
        if case.memory:
            peak = ctx.peak_mib()
            ctx.figures["peak MiB"] = round(peak)
            check(peak < MEMORY_BOUND_MIB, f"peak memory {peak:.0f} MiB")
        return ctx.figures
    except Exception:
        if ctx is not None and case.memory and client.process.poll() is None:
            print(f"--- peak memory {ctx.peak_mib():.0f} MiB", file=sys.stderr)
        if client is not None:
            print("--- terminal peer output (tail)", file=sys.stderr)
            for event in client.events[-15:]:
                print("  " + json.dumps(event, ensure_ascii=False)[:300], file=sys.stderr)
        raise
    finally:
        if client is not None:
            client.stop()
        server.stdin.close()
        server.kill()
        server.wait(timeout=10)
        server_err.close()
        if case.disk_mib:
            run("umount", downloads, check=False)
        shutil.rmtree(home, ignore_errors=True)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--serve":
        serve(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) == 5 and sys.argv[1] == "--post":
        print(json.dumps(post_to_client(sys.argv[2], sys.argv[3], json.loads(sys.argv[4]))))
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "--guess":
        guess(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) < 2:
        print("usage: hostile_peer.py PATH_TO_VANTREL_CLI [CASE_NAME_PART ...]", file=sys.stderr)
        return 2
    if not namespaces_available():
        print("SKIP: the hostile-peer test needs root for network namespaces (ip netns)")
        return SKIP
    cli = os.path.abspath(sys.argv[1])
    parts = sys.argv[2:]
    table = CASES + DOWNLOAD_CASES
    chosen = [c for c in table if not parts or any(part in c.name for part in parts)]
    deadline = time.monotonic() + TOTAL_TIMEOUT
    work = tempfile.mkdtemp(prefix="vantrel-hostile-")
    failed = []
    try:
        with NamespacePair((CLIENT,), (HOSTILE, THIRD)) as ns:
            for case in chosen:
                try:
                    figures = run_case(case, cli, (ns.a, ns.b), work, deadline)
                    print(f"ok   {case.name}  {figures}", flush=True)
                except Exception as e:  # one failed row does not hide the others
                    print(f"FAIL {case.name}: {e}", flush=True)
                    failed.append(case.name)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failed:
        print(f"FAIL: {len(failed)} of {len(chosen)} hostile-peer cases: {failed}", file=sys.stderr)
        return 1
    print(f"hostile peer: all {len(chosen)} attacks held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
