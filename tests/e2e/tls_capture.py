#!/usr/bin/python3
"""Encryption between our peers, seen from the wire: two real vantrel-cli processes in two
network namespaces, a capture of the link between them, a plain peer and a changed identity.

    tls_capture.py PATH_TO_VANTREL_CLI

1. A (192.168.86.2) and B (192.168.86.3) pair by code while `tcpdump -w` records B's end of the
   link. B lists a folder with a distinctive entry name, downloads a 1 MiB random file, uploads
   another one, and both send a clipboard text. The capture holds no 64-byte window of either
   file, no entry name and no clipboard text, shows traffic on 5052 and none on 5051; both
   sides' `peers` say encrypted, with one and the same security code. A 256 MiB upload after
   it keeps the sender under 128 MiB of memory.
2. A plain peer (this file run with --serve-plain: a scripted server at 192.168.86.4 that answers
   the handshakes without an offer and serves a listing and a file, on 5051 only) pairs with B
   and works over plain HTTP; B's `peers` says it is not encrypted. The capture of that part
   shows its entry name in clear, which proves the search of the first capture could find one.
3. A is killed and started again on its address with a fresh data folder, so a new identity:
   B's `ls` and `get` of the pinned A fail with "this device's identity changed; pair again",
   and not one connection of B reaches A's plain port.

With --downgrades it runs instead a table of attacks on the pairing of A and B by someone on
the path, each row with fresh peers and a packet filter (nft) in A's namespace: the TLS port
reset, dropped, closed, answering plain HTTP or garbage, only the second step blocked, and a
peer pinned before that now answers without encryption. No row may pair in clear unless B's user
chose it with --allow-plain, and then every result line says "not encrypted". A last row kills B
and starts it again: it pairs again by code while A still lists it.

Needs root for the namespaces and tcpdump; without them the test says so and is skipped (77).
"""

import hashlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing of ours lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_peer import FakePeer  # noqa: E402
import two_hosts as th  # noqa: E402

ADDRESS_A = "192.168.86.2"
ADDRESS_B = "192.168.86.3"
ADDRESS_PLAIN = "192.168.86.4"
PLAIN_PORT = 5051
SECURE_PORT = 5052
MIB = 1 << 20
WINDOW = 64  # no run of this many bytes of a file may cross the link in clear
LARGE_UPLOAD = 256 * MIB  # well above what a sender may hold in memory
MEMORY_BOUND_MIB = 128  # a sender's peak memory across a large upload
TOTAL_TIMEOUT = 280.0
IDENTITY_CHANGED = "this device's identity changed; pair again"
ENTRY = "zq-entry-7f3a-only-on-A.txt"
PLAIN_ENTRY = "zq-plain-entry-5c1e.txt"
PLAIN_FILE = "plain.bin"

# --- The plain peer (run inside its namespace) -------------------------------------------


def serve_plain(address, file_path):
    """A peer that speaks only the plain protocol: handshake replies without an offer, a root
    listing of two entries and one file. Each connection answers one request and closes."""
    with open(file_path, "rb") as f:
        file_bytes = f.read()
    listing = {"status": "directory", "data": [{"isFile": True, "data": PLAIN_ENTRY},
                                               {"isFile": True, "data": PLAIN_FILE}]}
    handshake = {"status": "success", "name": "Plain Peer", "ipAddress": address, "allowDelete": False}

    def answer(request):
        path = request.path
        if path in ("/.zephyrin/knock_desktop", "/.zephyrin/connect_desktop", "/.zephyrin/knock"):
            request.reply("200 OK", json.dumps(handshake).encode(), "text/plain; charset=utf-8")
        elif path == "/":
            request.reply("200 OK", json.dumps(listing).encode(), "text/plain; charset=utf-8")
        elif path == "/" + PLAIN_FILE:
            request.reply("200 OK", file_bytes, "application/octet-stream")
        elif path in ("/.zephyrin/disconnect", "/.zephyrin/clipboard"):
            request.reply("200 OK", b"", "text/plain")
        else:
            request.reply("404 Not Found")

    peer = FakePeer(address, PLAIN_PORT, answer, timeout=20)  # noqa: F841 (serves until we exit)
    print("serving", flush=True)
    sys.stdin.read()  # until the harness closes our input


# --- The capture -------------------------------------------------------------------------


class Capture:
    """tcpdump on one link end of a namespace, from start() until stop(); then the TCP payload
    of the file, by port."""

    def __init__(self, namespace, device, path):
        self.namespace, self.device, self.path = namespace, device, path
        self.process = None

    def start(self, deadline):
        self.log = open(self.path + ".log", "w")
        self.process = subprocess.Popen(["ip", "netns", "exec", self.namespace, "tcpdump", "-i", self.device,
                                         "-n", "-s", "0", "-U", "-w", self.path],
                                        stdout=subprocess.DEVNULL, stderr=self.log)
        until = min(time.monotonic() + 10, deadline)
        while time.monotonic() < until:  # tcpdump says so on stderr once it listens
            with open(self.path + ".log") as f:
                if "listening on" in f.read():
                    return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise th.Failure(f"tcpdump did not start: {open(self.path + '.log').read()}")

    def stop(self):
        if self.process and self.process.poll() is None:
            # tcpdump stops at SIGINT without reading what the kernel still holds for it: the
            # last segments of a transfer that just ended would be missing.
            time.sleep(1)
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        if self.process:
            self.log.close()
        self.process = None

    def read(self):
        """The whole file's bytes and, per TCP segment, (source, source port, destination,
        destination port, flags, payload)."""
        with open(self.path, "rb") as f:
            raw = f.read()
        magic = struct.unpack("<I", raw[:4])[0]
        th.check(magic in (0xA1B2C3D4, 0xA1B23C4D), f"not a pcap file: {magic:#x}")
        th.check(struct.unpack("<I", raw[20:24])[0] == 1, "the capture is not of an Ethernet link")
        segments, at = [], 24
        while at + 16 <= len(raw):
            length = struct.unpack("<I", raw[at + 8:at + 12])[0]
            frame = raw[at + 16:at + 16 + length]
            at += 16 + length
            if len(frame) < 34 or frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
            ihl = (ip[0] & 15) * 4
            if ip[9] != 6:
                continue
            # The IP length drops the padding of short frames; a segment the kernel merged
            # past 64 KiB (and captured so) says 0 there and runs to the end of the frame.
            total = struct.unpack(">H", ip[2:4])[0]
            tcp = ip[ihl:total] if 0 < total <= len(ip) else ip[ihl:]
            sport, dport = struct.unpack(">HH", tcp[:4])
            offset = (tcp[12] >> 4) * 4
            segments.append((socket.inet_ntoa(ip[12:16]), sport, socket.inet_ntoa(ip[16:20]), dport, tcp[13],
                             tcp[offset:]))
        return raw, segments


def windows_found(data, capture):
    """True when any WINDOW-byte run of `data` occurs in `capture`. Any such run contains one of
    data's blocks of WINDOW / 2 bytes at a multiple of WINDOW / 2, so looking up every run of
    that size of the capture in the set of those blocks finds it."""
    half = WINDOW // 2
    blocks = {data[i:i + half] for i in range(0, len(data) - half + 1, half)}
    return any(capture[i:i + half] in blocks for i in range(len(capture) - half + 1))


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise th.Failure("no VmHWM")


def port_payload(segments, port):
    return sum(len(s[5]) for s in segments if port in (s[1], s[3]))


# --- The harness -------------------------------------------------------------------------


def start_peer(label, ns, address, argv, home, deadline):
    return th.Peer(label, ns, [*argv, "--address", address], home, deadline)


def pair_by_code(b, code, verification):
    th.reply(b.command("pair " + code), "paired")
    th.reply(b.command("verify " + verification()), "connected")


def peer_of(peers, address):
    for p in peers:
        if p["ipAddress"] == address:
            return p
    raise th.Failure(f"no peer {address} in {peers}")


def encrypted_part(ns, argv, work, deadline, peers):
    a = start_peer("A", ns.a, ADDRESS_A, argv, os.path.join(work, "a"), deadline)
    peers.append(a)
    b = start_peer("B", ns.b, ADDRESS_B, argv, os.path.join(work, "b"), deadline)
    peers.append(b)
    ready_a, ready_b = a.event("ready"), b.event("ready")
    th.check(ready_a["address"] == ADDRESS_A and ready_b["address"] == ADDRESS_B, "addresses")

    share = os.path.join(a.home, "share")
    os.makedirs(share, exist_ok=True)
    secret = os.urandom(MIB)
    with open(os.path.join(share, "random.bin"), "wb") as f:
        f.write(secret)
    with open(os.path.join(share, ENTRY), "w") as f:
        f.write("listed, never sent\n")
    upload = os.urandom(MIB)
    upload_path = os.path.join(b.home, "upload.bin")
    with open(upload_path, "wb") as f:
        f.write(upload)
    clip_b = "clipboard of B " + os.urandom(8).hex()
    clip_a = "clipboard of A " + os.urandom(8).hex()

    capture = Capture(ns.b, ns.veth_b, os.path.join(work, "encrypted.pcap"))
    capture.start(deadline)
    try:
        def verification():
            return a.event("verification")["code"]
        pair_by_code(b, ready_a["codeText"], verification)
        a.event("joined", ipAddress=ADDRESS_B)

        listing = th.reply(b.command("ls share"), "listing")["entries"]
        th.check("share/" + ENTRY in [e["data"] for e in listing], f"the listing {listing}")
        b.command("get share/random.bin")
        done = b.event("downloaded", name="random.bin", timeout=60)
        th.check(done["state"] == "done" and th.digest(done["file"]) == hashlib.sha256(secret).hexdigest(),
                 f"download {done}")
        b.command(f'put "{upload_path}" share')
        up = b.event("uploaded", timeout=60)
        th.check(up["ok"], f"upload {up}")
        with open(os.path.join(share, "upload.bin"), "rb") as f:
            th.check(f.read() == upload, "the uploaded bytes differ")
        th.reply(b.command("clip " + clip_b), "sent")
        a.event("clipboard-received", data=clip_b)
        th.reply(a.command("clip " + clip_a), "sent")
        b.event("clipboard-received", data=clip_a)

        seen_b = peer_of(th.reply(b.command("peers"), "peers")["peers"], ADDRESS_A)
        seen_a = peer_of(th.reply(a.command("peers"), "peers")["peers"], ADDRESS_B)
        th.check(seen_b["encrypted"] is True and seen_a["encrypted"] is True, f"peers {seen_b} / {seen_a}")
        code = seen_b["securityCode"]
        th.check(isinstance(code, str) and len(code) == 9 and code[4] == " " and code.replace(" ", "").isdigit(),
                 f"security code {code!r}")
        th.check(seen_a["securityCode"] == code, f"A shows {seen_a['securityCode']}, B shows {code}")
    finally:
        capture.stop()

    raw, segments = capture.read()
    payload = b"".join(s[5] for s in segments)
    secure = port_payload(segments, SECURE_PORT)
    plain = port_payload(segments, PLAIN_PORT)
    th.check(secure > 2 * MIB, f"only {secure} bytes of TLS payload on {SECURE_PORT}")
    th.check(plain == 0, f"{plain} bytes crossed the plain port {PLAIN_PORT} between two of our peers")
    for label, data in (("the downloaded file", secret), ("the uploaded file", upload)):
        th.check(not windows_found(data, raw), f"{WINDOW} bytes of {label} are in the capture")
    for text in (ENTRY, clip_b, clip_a):
        th.check(text.encode() not in raw, f"{text!r} is in the capture")
    # A large upload over TLS keeps the sender's memory flat (after the capture, which need
    # not hold it): the encrypted bytes wait in a buffer of their own that is bounded too.
    large = os.path.join(b.home, "large.bin")
    with open(large, "wb") as f:
        f.truncate(LARGE_UPLOAD)
    b.command(f'put "{large}" share')
    up = b.event("uploaded", timeout=120)
    th.check(up["ok"] and os.path.getsize(os.path.join(share, "large.bin")) == LARGE_UPLOAD, f"large upload {up}")
    peak = peak_mib(b.process.pid)
    th.check(peak < MEMORY_BOUND_MIB, f"B's peak memory {peak:.0f} MiB after a {LARGE_UPLOAD >> 20} MiB upload")
    print(f"encrypted: {len(segments)} segments, {secure / MIB:.1f} MiB on {SECURE_PORT}, none on {PLAIN_PORT}; "
          f"security code {code} on both; {peak:.0f} MiB peak sending {LARGE_UPLOAD >> 20} MiB", flush=True)
    return a, b


def plain_part(ns, b, work, deadline, peers):
    plain_bytes = os.urandom(256 * 1024)
    plain_file = os.path.join(work, "plain-source.bin")
    with open(plain_file, "wb") as f:
        f.write(plain_bytes)
    server = subprocess.Popen(["ip", "netns", "exec", ns.a, sys.executable, os.path.abspath(__file__),
                               "--serve-plain", ADDRESS_PLAIN, plain_file],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    capture = Capture(ns.b, ns.veth_b, os.path.join(work, "plain.pcap"))
    try:
        th.check(server.stdout.readline().strip() == b"serving", "the plain peer did not start")
        capture.start(deadline)
        pair_by_code(b, str(th.ip_to_int(ADDRESS_PLAIN)), lambda: "1234")
        seen = th.reply(b.command("peers"), "peers")["peers"]
        plain_peer = peer_of(seen, ADDRESS_PLAIN)
        th.check(plain_peer["encrypted"] is False and plain_peer["securityCode"] is None, f"plain peer {plain_peer}")
        th.check(peer_of(seen, ADDRESS_A)["encrypted"] is True, f"A after the plain pairing {seen}")
        th.check(plain_peer["current"], f"the plain peer is not the current share: {seen}")
        listing = th.reply(b.command("ls"), "listing")["entries"]
        th.check(PLAIN_ENTRY in [e["data"] for e in listing], f"the plain listing {listing}")
        b.command("get " + PLAIN_FILE)
        done = b.event("downloaded", name=PLAIN_FILE, timeout=60)
        th.check(done["state"] == "done" and th.digest(done["file"]) == hashlib.sha256(plain_bytes).hexdigest(),
                 f"plain download {done}")
    finally:
        capture.stop()
        if server.poll() is None:
            server.stdin.close()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait(timeout=10)
    raw, segments = capture.read()
    th.check(PLAIN_ENTRY.encode() in raw, "the plain peer's entry name is not in its capture")
    th.check(port_payload(segments, PLAIN_PORT) > len(plain_bytes), "the plain peer's file did not cross 5051")
    print("plain peer: listed and downloaded over plain HTTP, marked not encrypted", flush=True)


def identity_part(ns, argv, a, b, work, deadline, peers):
    # Killed, A cannot say it leaves: B keeps its pin of A's first identity.
    os.kill(a.process.pid, signal.SIGKILL)
    a.process.wait(timeout=10)
    a.stderr.close()
    again = start_peer("A with a new identity", ns.a, ADDRESS_A, argv, os.path.join(work, "a2"), deadline)
    peers.append(again)
    again.event("ready")
    seen = th.reply(b.command("peers"), "peers")["peers"]
    th.check(peer_of(seen, ADDRESS_A)["encrypted"] is True, f"B forgot A's pin: {seen}")
    th.reply(b.command("use " + ADDRESS_A), "current")

    capture = Capture(ns.b, ns.veth_b, os.path.join(work, "identity.pcap"))
    capture.start(deadline)
    try:
        # The listing fails as a lost connection does, and the reason is said with it (the
        # toast a listing's failure shows, printed among the command's lines).
        events = b.command("ls share")
        th.error_of(events)
        said = [e.get("message") or e.get("text") or "" for e in events if e["event"] in ("error", "toast")]
        th.check(any(IDENTITY_CHANGED in text for text in said), f"ls of the changed peer: {said}")
        b.command("get share/random.bin")
        failed = b.event("downloaded", name="random.bin", timeout=90)
        th.check(failed["state"] == "failed" and IDENTITY_CHANGED in failed.get("error", ""),
                 f"get of the changed peer: {failed}")
    finally:
        capture.stop()
    _, segments = capture.read()
    to_plain = [s for s in segments if s[2] == ADDRESS_A and s[3] == PLAIN_PORT]
    th.check(not to_plain, f"B fell back to plain HTTP: {len(to_plain)} segments to {ADDRESS_A}:{PLAIN_PORT}")
    th.check(any(s[2] == ADDRESS_A and s[3] == SECURE_PORT for s in segments), "B never tried A's TLS port")
    print(f"changed identity: ls and get refused with \"{IDENTITY_CHANGED}\", nothing sent to 5051", flush=True)


# --- Downgrades of the pairing (--downgrades) ------------------------------------------------

CUT = f"could not set up an encrypted connection to {ADDRESS_A}; not paired"
WAS_PINNED = f"{ADDRESS_A} was paired with encryption before and now answers without it; not paired"
IMPOSTOR_PORT = 6052  # where a redirected TLS port is answered by something else
CLOSED_PORT = 6999  # where nothing listens


def nft(namespace, rules):
    """Replaces the test's table of packet rules in `namespace` (none for an empty text)."""
    subprocess.run(["ip", "netns", "exec", namespace, "nft", "delete", "table", "inet", "vantrel_test"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if rules:
        subprocess.run(["ip", "netns", "exec", namespace, "nft", "-f", "-"], check=True, text=True,
                       input="table inet vantrel_test {\n" + rules + "\n}\n")


RESET = f"chain input {{ type filter hook input priority 0; tcp dport {SECURE_PORT} reject with tcp reset; }}"
DROP = f"chain input {{ type filter hook input priority 0; tcp dport {SECURE_PORT} drop; }}"


def redirect(port):
    return f"chain pre {{ type nat hook prerouting priority -100; tcp dport {SECURE_PORT} redirect to :{port}; }}"


def serve_impostor(address, port, kind):
    """Something that is not our TLS listener, answering on A's TLS port: "http" (a plain HTTP
    reply), "garbage" (bytes that are no TLS record) or "hold" (accepts, then closes)."""

    def take(sock):
        sock.settimeout(5)
        if kind != "hold":
            sock.recv(65536)
        if kind == "http":
            sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        elif kind == "garbage":
            sock.sendall(os.urandom(4096))

    peer = FakePeer(address, port, raw=take)  # noqa: F841 (serves until we exit)
    print("serving", flush=True)
    sys.stdin.read()


class Impostor:
    """serve_impostor run in A's namespace until stop()."""

    def __init__(self, namespace, address, port, kind):
        self.process = subprocess.Popen(["ip", "netns", "exec", namespace, sys.executable, os.path.abspath(__file__),
                                         "--impostor", address, str(port), kind],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        th.check(self.process.stdout.readline().strip() == b"serving", "the impostor did not start")

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)


class Pairing:
    """What a row works with: A and B, fresh, their namespaces and the row's figures."""

    def __init__(self, ns, argv, work, deadline, peers):
        self.ns, self.argv, self.work, self.deadline = ns, argv, work, deadline
        self.a = start_peer("A", ns.a, ADDRESS_A, argv, os.path.join(work, "a"), deadline)
        peers.append(self.a)
        self.b = start_peer("B", ns.b, ADDRESS_B, argv, os.path.join(work, "b"), deadline)
        peers.append(self.b)
        self.code = self.a.event("ready")["code"]
        self.b.event("ready")
        self.figures = {}

    def pair(self, allow_plain=False):
        """B pairs with A by code; the paired and connected lines and A's joined line."""
        flag = "--allow-plain " if allow_plain else ""
        started, since = time.monotonic(), len(self.a.events)
        paired = th.reply(self.b.command(f"pair {flag}{self.code}"), "paired")
        # The code of this knock: an earlier one refused on B's side may have shown one too.
        shown = self.a.events[self.a.expect("verification", lambda e: e["event"] == "verification", start=since)]
        connected = th.reply(self.b.command("verify " + shown["code"]), "connected")
        self.figures["paired in s"] = round(time.monotonic() - started, 1)
        return paired, connected, self.a.event("joined", ipAddress=ADDRESS_B)

    def refused(self, command, message, hint=True):
        """`command` of B stops with `message`, and nothing is paired on either side: A showed no
        code for it and lists nobody."""
        started, seen_a, seen_b = time.monotonic(), len(self.a.events), len(self.b.events)
        events = self.b.command(command)
        self.figures["refused in s"] = round(time.monotonic() - started, 1)
        th.check(th.error_of(events) == message, f"{command}: {th.error_of(events)!r}")
        th.check(any(e["event"] == "hint" for e in events) == hint, f"hint after {command}: {events}")
        th.check(th.reply(self.a.command("peers"), "peers")["peers"] == [], "A lists a peer")
        for peer, since in ((self.a, seen_a), (self.b, seen_b)):
            th.check(not [e for e in peer.events[since:] if e["event"] == "joined"], f"{peer.label} joined someone")

    def peers_say(self, encrypted):
        seen_b = peer_of(th.reply(self.b.command("peers"), "peers")["peers"], ADDRESS_A)
        seen_a = peer_of(th.reply(self.a.command("peers"), "peers")["peers"], ADDRESS_B)
        th.check(seen_b["encrypted"] is encrypted and seen_a["encrypted"] is encrypted, f"{seen_b} / {seen_a}")
        return seen_a, seen_b


def cut_first_step(rules, impostor=None):
    """The TLS port is cut (or answered by an impostor) before B pairs: refused, with the hint."""

    def steps(p):
        nft(p.ns.a, rules)
        helper = Impostor(p.ns.a, ADDRESS_A, IMPOSTOR_PORT, impostor) if impostor else None
        try:
            p.refused("pair " + p.code, CUT)
            th.check(not [e for e in p.a.events if e["event"] == "verification"], "A showed a code")
        finally:
            if helper:
                helper.stop()
    return steps


def allowed_in_clear(p):
    nft(p.ns.a, RESET)
    p.refused("pair " + p.code, CUT)
    paired, connected, joined = p.pair(allow_plain=True)
    th.check(paired["encrypted"] is False and connected["encrypted"] is False and joined["encrypted"] is False,
             f"{paired} / {connected} / {joined}")
    th.check(connected["securityCode"] is None, f"connected {connected}")
    p.peers_say(False)


def second_step_blocked(p):
    paired = th.reply(p.b.command("pair " + p.code), "paired")
    th.check(paired["encrypted"] is True, f"paired {paired}")
    shown = p.a.event("verification", ipAddress=ADDRESS_B)
    nft(p.ns.a, RESET)
    capture = Capture(p.ns.b, p.ns.veth_b, os.path.join(p.work, "second-step.pcap"))
    capture.start(p.deadline)
    try:
        p.refused("verify " + shown["code"], CUT, hint=False)
    finally:
        capture.stop()
    _, segments = capture.read()
    to_plain = [s for s in segments if s[2] == ADDRESS_A and s[3] == PLAIN_PORT and s[5]]
    th.check(not to_plain, f"the verification code went in clear: {len(to_plain)} segments to {PLAIN_PORT}")
    p.figures["bytes to 5051"] = 0


def pinned_before(p):
    _, connected, _ = p.pair()
    th.check(connected["encrypted"] is True, f"connected {connected}")
    # A starts again without a TLS port (something else holds it), so it offers nothing now.
    os.kill(p.a.process.pid, signal.SIGKILL)
    p.a.process.wait(timeout=10)
    holder = Impostor(p.ns.a, ADDRESS_A, SECURE_PORT, "hold")
    try:
        p.a.crash_and_restart()
        p.a.event("ready")
        p.refused("pair " + p.code, WAS_PINNED)
        th.check(peer_of(th.reply(p.b.command("peers"), "peers")["peers"], ADDRESS_A)["encrypted"] is True,
                 "B dropped its pin without being asked")
        paired, connected, joined = p.pair(allow_plain=True)
        th.check(connected["encrypted"] is False and joined["encrypted"] is False, f"{connected} / {joined}")
        p.peers_say(False)
    finally:
        holder.stop()


def crashed_pairs_again(p):
    _, _, joined = p.pair()
    code = joined["securityCode"]
    p.b.crash_and_restart()
    p.b.event("ready")
    th.check(peer_of(th.reply(p.a.command("peers"), "peers")["peers"], ADDRESS_B)["encrypted"], "A forgot B")
    started = time.monotonic()
    paired = th.reply(p.b.command("pair " + p.code), "paired")
    shown = p.a.event("verification", ipAddress=ADDRESS_B)
    connected = th.reply(p.b.command("verify " + shown["code"]), "connected")
    p.figures["paired again in s"] = round(time.monotonic() - started, 1)
    th.check(paired["encrypted"] and connected["encrypted"], f"{paired} / {connected}")
    p.a.event("left", ipAddress=ADDRESS_B)
    again = p.a.event("joined", ipAddress=ADDRESS_B)
    th.check(again["encrypted"] is True and again["securityCode"] == code, f"joined again {again} (was {code})")
    seen_a, _ = p.peers_say(True)
    th.check(len(th.reply(p.a.command("peers"), "peers")["peers"]) == 1, "A lists B twice")
    th.reply(p.b.command("ls"), "listing")  # both pins hold


DOWNGRADES = [
    ("TLS port reset", cut_first_step(RESET)),
    ("TLS port dropped", cut_first_step(DROP)),
    ("TLS port closed", cut_first_step(redirect(CLOSED_PORT))),
    ("TLS port answering plain HTTP", cut_first_step(redirect(IMPOSTOR_PORT), "http")),
    ("TLS port sending garbage", cut_first_step(redirect(IMPOSTOR_PORT), "garbage")),
    ("--allow-plain pairs in clear and says so", allowed_in_clear),
    ("only the second step blocked", second_step_blocked),
    ("a peer pinned before now answers in clear", pinned_before),
    ("a crashed peer pairs again by code", crashed_pairs_again),
]


def downgrades(argv, parts):
    if shutil.which("nft") is None:
        print("SKIP: the downgrade table needs nft (nftables)")
        return th.SKIP
    deadline = time.monotonic() + TOTAL_TIMEOUT
    work = tempfile.mkdtemp(prefix="vantrel-e2e-downgrade-")
    chosen = [(name, steps) for name, steps in DOWNGRADES if not parts or any(part in name for part in parts)]
    failed = []
    try:
        with th.NamespacePair((ADDRESS_A,), (ADDRESS_B,)) as ns:
            for i, (name, steps) in enumerate(chosen):
                peers = []
                row = os.path.join(work, str(i))
                try:
                    pairing = Pairing(ns, argv, row, deadline, peers)
                    steps(pairing)
                    print(f"ok   {name}  {pairing.figures}", flush=True)
                except Exception as e:  # one failed row does not hide the others
                    print(f"FAIL {name}: {e}", flush=True)
                    th.report(e, [p for p in peers if p.process.poll() is None])
                    failed.append(name)
                finally:
                    nft(ns.a, "")
                    for p in peers:
                        p.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failed:
        print(f"FAIL: {len(failed)} of {len(chosen)} downgrade rows: {failed}", file=sys.stderr)
        return 1
    print(f"pairing downgrades: none of {len(chosen)} rows paired in clear unasked")
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--serve-plain":
        serve_plain(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) == 5 and sys.argv[1] == "--impostor":
        serve_impostor(*sys.argv[2:])
        return 0
    if len(sys.argv) < 2 or (len(sys.argv) > 2 and sys.argv[2] != "--downgrades"):
        print("usage: tls_capture.py PATH_TO_VANTREL_CLI [--downgrades [ROW_NAME_PART ...]]", file=sys.stderr)
        return 2
    if not th.namespaces_available() or shutil.which("tcpdump") is None:
        print("SKIP: the capture test needs root for network namespaces and tcpdump")
        return th.SKIP
    argv = [os.path.abspath(sys.argv[1]), "--json", "--no-nearby"]
    if len(sys.argv) > 2:
        return downgrades(argv, sys.argv[3:])
    work = tempfile.mkdtemp(prefix="vantrel-e2e-tls-")
    deadline = time.monotonic() + TOTAL_TIMEOUT
    peers = []
    try:
        with th.NamespacePair((ADDRESS_A, ADDRESS_PLAIN), (ADDRESS_B,)) as ns:
            try:
                a, b = encrypted_part(ns, argv, work, deadline, peers)
                plain_part(ns, b, work, deadline, peers)
                identity_part(ns, argv, a, b, work, deadline, peers)
            except Exception as e:  # any failure ends in the same report, then the clean-up
                th.report(e, [p for p in peers if p.process.poll() is None])
                return 1
            finally:
                for p in peers:
                    if p.process.poll() is None or not p.stderr.closed:
                        p.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("encryption on the wire: nothing in clear between our peers, a plain peer still served, "
          "a changed identity refused")
    return 0


if __name__ == "__main__":
    sys.exit(main())
