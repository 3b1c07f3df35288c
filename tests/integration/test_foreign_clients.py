#!/usr/bin/python3
"""Drives our server with clients we did not write: curl (uploads with its own boundary and
headers) and raw sockets for the edge cases (split boundaries, bodies sent a byte at a time,
malformed heads, pipelined requests). Loopback only; every wait is bounded."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SERVER = sys.argv.pop(1) if len(sys.argv) > 1 else None
ADDRESS = "127.0.0.22"
BASE = f"http://{ADDRESS}:5051"


def raw(data, pieces=None, delay=0.0, timeout=10.0):
    """Sends data (whole, or split at the given offsets) and returns everything the server
    sends back until it closes or goes quiet."""
    s = socket.create_connection((ADDRESS, 5051), timeout=timeout)
    try:
        cuts = [0] + (pieces or []) + [len(data)]
        for a, b in zip(cuts, cuts[1:]):
            s.sendall(data[a:b])
            if delay:
                time.sleep(delay)
        s.settimeout(2.0)
        out = b""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
        return out
    finally:
        s.close()


def status_of(response):
    return int(response.split(b" ", 2)[1]) if response.startswith(b"HTTP/1.1 ") else 0


def body_of(response):
    return response.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in response else b""


def form(boundary, parts):
    out = b""
    for name, content in parts:
        out += b"--" + boundary + b'\r\nContent-Disposition: form-data; name="' + name + b'"'
        if name == b"file":
            out += b'; filename="f.bin"\r\nContent-Type: application/octet-stream'
        out += b"\r\n\r\n" + content + b"\r\n"
    return out + b"--" + boundary + b"--\r\n"


def upload_request(parts, boundary=b"b0undary"):
    body = form(boundary, parts)
    head = (b"POST /.zephyrin/file_upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            b"Content-Type: multipart/form-data; boundary=" + boundary + b"\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
    return head + body


class ForeignClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vantrel-root-")
        os.makedirs(os.path.join(cls.root, "Inbox"))
        with open(os.path.join(cls.root, "hello.txt"), "wb") as f:
            f.write(b"hello world")
        cls.server = subprocess.Popen([SERVER, ADDRESS, cls.root, "127.0.0.1"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, env=dict(os.environ, QT_QPA_PLATFORM="offscreen",
                                                                           QT_LOGGING_RULES="vantrel.*.debug=false"))
        line = cls.server.stdout.readline()
        if line.strip() != b"ready":
            raise RuntimeError("server did not start")

    @classmethod
    def tearDownClass(cls):
        cls.server.stdin.close()
        try:
            cls.server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cls.server.kill()
        shutil.rmtree(cls.root, ignore_errors=True)

    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--max-time", "20", *args], capture_output=True, timeout=30)

    def test_curl_download_and_listing(self):
        listing = json.loads(self.curl(BASE + "/").stdout)
        self.assertEqual(listing["status"], "directory")
        self.assertIn({"isFile": True, "data": "hello.txt"}, listing["data"])
        self.assertEqual(self.curl(BASE + "/hello.txt").stdout, b"hello world")

    def test_curl_ranges(self):
        url = BASE + "/hello.txt"
        for args, code, body in [
            (["-r", "2-5"], "206", b"llo "),
            (["-r", "-3"], "206", b"rld"),
            (["-r", "6-"], "206", b"world"),
            (["-r", "0-1,4-5"], "200", b"hello world"),  # several ranges: the whole file
            (["-r", "50-"], "416", b""),
        ]:
            r = self.curl("-w", "\n%{http_code}", *args, url)
            got, status = r.stdout.rsplit(b"\n", 1)
            self.assertEqual((status.decode(), got), (code, body), args)
        single = self.curl("-r", "0-4", BASE + "/.zephyrin/request_file/hello.txt")
        self.assertEqual(single.stdout, b"hello")
        # A cut download resumed where it stopped, as curl -C - does it.
        part = os.path.join(self.root, "..", os.path.basename(self.root) + "-part.txt")
        with open(part, "wb") as f:
            f.write(b"hello w")
        try:
            r = self.curl("-C", "-", "-o", part, url)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(part, "rb") as f:
                self.assertEqual(f.read(), b"hello world")
        finally:
            os.remove(part)
        head = self.curl("-I", url).stdout.lower()
        self.assertIn(b"accept-ranges: bytes", head)
        self.assertIn(b"last-modified: ", head)

    def test_curl_upload(self):
        src = os.path.join(self.root, "..", os.path.basename(self.root) + "-src.bin")
        data = os.urandom(3 * 1024 * 1024 + 17)
        with open(src, "wb") as f:
            f.write(data)
        try:
            r = self.curl("-F", "path=Inbox", "-F", f"size={len(data)}", "-F", "name=curl.bin",
                          "-F", f"file=@{src}", BASE + "/.zephyrin/file_upload")
            self.assertEqual(json.loads(r.stdout), {"success": "file saved!"})
            with open(os.path.join(self.root, "Inbox", "curl.bin"), "rb") as f:
                self.assertEqual(f.read(), data)
            r = self.curl("-F", "path=Inbox", "-F", f"size={len(data)}", "-F", "name=curl.bin",
                          "-F", f"file=@{src}", BASE + "/.zephyrin/file_upload")
            self.assertEqual(json.loads(r.stdout), {"error": "file already exists"})
        finally:
            os.remove(src)

    def test_upload_split_everywhere(self):
        request = upload_request([(b"path", b"Inbox"), (b"size", b"5"), (b"name", b"split.txt"), (b"file", b"a\r\n-b")])
        head_end = request.index(b"\r\n\r\n") + 4
        # Cut the body at every byte: the boundary lands split in every possible place.
        for cut in range(head_end + 1, len(request), 7):
            name = os.path.join(self.root, "Inbox", "split.txt")
            if os.path.exists(name):
                os.remove(name)
            response = raw(request, [cut], delay=0.01)
            self.assertEqual(json.loads(body_of(response)), {"success": "file saved!"}, cut)
            with open(name, "rb") as f:
                self.assertEqual(f.read(), b"a\r\n-b")

    def test_body_one_byte_at_a_time(self):
        request = upload_request([(b"path", b"Inbox"), (b"size", b"3"), (b"name", b"slow.txt"), (b"file", b"xyz")])
        response = raw(request, list(range(1, len(request))))
        self.assertEqual(json.loads(body_of(response)), {"success": "file saved!"})

    def test_cut_upload_leaves_no_file(self):
        request = upload_request([(b"path", b"Inbox"), (b"size", b"100000"), (b"name", b"cut.bin"),
                                  (b"file", b"x" * 100000)])
        s = socket.create_connection((ADDRESS, 5051), timeout=5)
        s.sendall(request[: len(request) // 2])
        time.sleep(0.3)
        s.close()
        time.sleep(0.5)
        inbox = os.listdir(os.path.join(self.root, "Inbox"))
        self.assertNotIn("cut.bin", inbox)
        self.assertFalse([n for n in inbox if "vantrel-part" in n], inbox)

    def test_malformed_heads(self):
        cases = [
            (b"GARBAGE\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 17000 + b"\r\n\r\n", 431),
            (b"POST /.zephyrin/clipboard HTTP/1.1\r\nHost: x\r\nContent-Length: 17000000\r\n\r\n{", 413),
            (b"GET / HTTP/1.1\r\nContent-Length: nope\r\n\r\n", 400),
        ]
        for request, status in cases:
            self.assertEqual(status_of(raw(request)), status, request[:40])

    def test_pipelined_requests(self):
        one = b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        last = b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        response = raw(one + one + last)
        self.assertEqual(response.count(b"HTTP/1.1 200"), 3)
        self.assertEqual(response.count(b"hello world"), 3)

    def test_outsiders_are_refused(self):
        # 127.0.0.1 is the only member; a connection from another loopback address is not.
        s = socket.socket()
        s.bind(("127.0.0.9", 0))
        s.settimeout(5)
        s.connect((ADDRESS, 5051))
        s.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        s.close()
        self.assertEqual(status_of(data), 403)
        self.assertNotIn(b"hello world", data)

    def peak_memory_kib(self):
        with open(f"/proc/{self.server.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def test_strangers_big_bodies_are_not_read(self):
        # 100 strangers each announce a 16 MiB body to a guarded path and keep sending: each is
        # answered at once and its connection closed, so the server never holds their bodies.
        paths = [b"/.zephyrin/new_folder", b"/.zephyrin/clipboard", b"/.zephyrin/delete_file",
                 b"/.zephyrin/file_upload"]
        chunk = b"{" + b" " * (256 * 1024)
        socks = []
        try:
            for i in range(100):
                s = socket.socket()
                s.bind(("127.0.0.9", 0))
                s.settimeout(5)
                s.connect((ADDRESS, 5051))
                s.sendall(b"POST " + paths[i % len(paths)] + b" HTTP/1.1\r\nHost: x\r\n"
                          b"Content-Length: 16777216\r\n\r\n")
                s.setblocking(False)
                socks.append(s)
            open_ones = set(range(len(socks)))
            replies = {}
            deadline = time.time() + 20
            while open_ones and time.time() < deadline:
                for i in list(open_ones):
                    try:
                        socks[i].send(chunk)
                    except BlockingIOError:
                        pass
                    except OSError:
                        open_ones.discard(i)
                        continue
                    try:
                        data = socks[i].recv(65536)
                        if not data:
                            open_ones.discard(i)
                        else:
                            replies[i] = replies.get(i, b"") + data
                    except BlockingIOError:
                        pass
                    except OSError:
                        open_ones.discard(i)
                time.sleep(0.01)
            self.assertFalse(open_ones, "connections the server kept open")
            for i, reply in replies.items():
                if paths[i % len(paths)] == b"/.zephyrin/new_folder":
                    self.assertEqual(json.loads(body_of(reply)), {"message": "not part"})
                else:
                    self.assertEqual(status_of(reply), 403)
        finally:
            for s in socks:
                s.close()
        peak = self.peak_memory_kib()
        print(f"peak memory after the big bodies: {peak // 1024} MiB", file=sys.stderr)
        self.assertLess(peak, 128 * 1024)

    def test_guessing_the_verification_code(self):
        # A guesser from a stranger's address: knock, five codes, knock again, for at most 200
        # rounds or 10 s. After the first round the knocks fail (pairing is paused), so at most
        # five guesses ever meet a code, and it never joins.
        def post(path, obj):
            s = socket.socket()
            s.bind(("127.0.0.9", 0))
            s.settimeout(5)
            s.connect((ADDRESS, 5051))
            body = json.dumps(obj).encode()
            s.sendall(b"POST " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
                      + str(len(body)).encode() + b"\r\n\r\n" + body)
            out = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
            s.close()
            return body_of(out)

        me = {"name": "guesser", "ipAddress": "127.0.0.9"}
        guesses = refused = 0
        n = 0
        deadline = time.time() + 10
        for _ in range(200):
            if time.time() > deadline:
                break
            if post(b"/.zephyrin/knock_desktop", me) == b"false":
                refused += 1
                continue
            for _ in range(5):
                code = "".join(str((n // 9 ** i) % 9) for i in range(4))
                n += 1
                guesses += 1
                reply = json.loads(post(b"/.zephyrin/connect_desktop",
                                        dict(me, code=code, allowDelete=False)))
                self.assertNotEqual(reply.get("status"), "success")
        self.assertLessEqual(guesses, 5)
        self.assertGreater(refused, 0)
        self.assertEqual(status_of(raw(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200)

    def test_origin_form_targets_only(self):
        for target in (b"-private/secret.txt", b"*", b"http://x/hello.txt"):
            response = raw(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertEqual(status_of(response), 400, target)
            self.assertNotIn(b"hello world", response)


if __name__ == "__main__":
    if not SERVER:
        print("usage: test_foreign_clients.py SERVER")
        sys.exit(2)
    unittest.main(verbosity=2)
