#!/usr/bin/python3
"""Two real vantrel-cli processes in two network namespaces joined by a veth pair.

    two_hosts.py PATH_TO_VANTREL_CLI

A (192.168.77.2) shows its connection code; B pairs with it, types the verification code A
shows, then lists, downloads, uploads, creates a folder, deletes with and without A's
permission, swaps clipboard texts, leaves, joins again by QR payload and quits. Both
processes find their address themselves and serve on port 5051 of it.

Then a second pair, whose B holds two addresses on its link and is started with --address on
the second (192.168.77.4): B's connections leave from the address it announces, so A, which
checks requests by the address it sees, pairs with it, and so does A with B by B's code.

Needs root for the namespaces; without it the test says so and is skipped (exit 77).
"""

import hashlib
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
ADDRESS_A = "192.168.77.2"
ADDRESS_B = "192.168.77.3"
ADDRESS_B_SECOND = "192.168.77.4"  # B's second address, the one --address names
STEP_TIMEOUT = 30.0  # seconds any one expected answer may take
TOTAL_TIMEOUT = 240.0  # the whole run; every wait below is also bounded by this


def run(*args, check=True):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def namespaces_available():
    if os.geteuid() != 0 or shutil.which("ip") is None:
        return False
    return run("ip", "netns", "list", check=False).returncode == 0


def ip_to_int(address):
    a, b, c, d = (int(x) for x in address.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Failure(Exception):
    pass


class Peer:
    """One program speaking JSON lines (vantrel-cli --json, or the app's test driver) in a
    namespace; its output lines are kept as parsed events."""

    def __init__(self, label, namespace, argv, home, deadline, env=None):
        self.label = label
        self.deadline = deadline
        self.home = home
        self.namespace, self.argv, self.extra_env = namespace, argv, env or {}
        for sub in ("share", ".config", ".local/share", "runtime"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        os.chmod(os.path.join(home, "runtime"), 0o700)
        self.stderr = open(os.path.join(home, "stderr.log"), "w")
        self._start()

    def _start(self):
        env = dict(os.environ)
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
            "QT_QPA_PLATFORM": "offscreen",
        })
        env.update(self.extra_env)
        # `ip netns exec` execs the program, so this PID is the peer's own.
        self.process = subprocess.Popen(["ip", "netns", "exec", self.namespace, *self.argv], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr)
        os.set_blocking(self.process.stdout.fileno(), False)
        self.buffer = b""
        self.events = []
        self.consumed = set()  # indices of events an expectation has taken

    def crash_and_restart(self):
        """Kills the peer (it cannot tell anyone it leaves) and starts it again with the same home,
        so the same identity and settings; the events start over."""
        self.process.kill()
        self.process.wait(timeout=10)
        self.stderr.write("--- killed and started again\n")
        self.stderr.flush()
        self._start()

    def _read(self, until):
        timeout = max(0.0, min(until, self.deadline) - time.monotonic())
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            return False
        chunk = self.process.stdout.read()
        if not chunk:
            return False
        self.buffer += chunk
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            if not line.strip():
                continue
            try:
                event = json.loads(line)
            except json.JSONDecodeError:
                raise Failure(f"{self.label}: output line is not JSON: {line!r}")
            if not isinstance(event, dict) or "event" not in event:
                raise Failure(f"{self.label}: output line without an event: {line!r}")
            self.events.append(event)
        return True

    def expect(self, what, predicate, timeout=STEP_TIMEOUT, start=0):
        """The index of the first event from `start` not taken yet that satisfies predicate,
        which takes it. Events arrive in any order between the two processes, so an
        expectation never skips the events before its match."""
        until = time.monotonic() + timeout
        while True:
            for i in range(start, len(self.events)):
                if i not in self.consumed and predicate(self.events[i]):
                    self.consumed.add(i)
                    return i
            if time.monotonic() >= min(until, self.deadline):
                raise Failure(f"{self.label}: no {what} within {timeout:.0f} s")
            if not self._read(until) and self.process.poll() is not None:
                raise Failure(f"{self.label}: exited with {self.process.returncode} while waiting for {what}")

    def event(self, name, /, timeout=STEP_TIMEOUT, **fields):
        return self.events[self.expect(f"{name} {fields or ''}".strip(),
                           lambda e: e["event"] == name and all(e.get(k) == v for k, v in fields.items()), timeout)]

    def command(self, line, timeout=STEP_TIMEOUT):
        """Sends one command and returns the events printed up to its "done"."""
        start = len(self.events)
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()
        name = line.split()[0]
        end = self.expect(f"end of \"{line}\"", lambda e: e["event"] == "done" and e.get("command") == name,
                          timeout, start)
        return self.events[start:end]

    def close_input(self):
        self.process.stdin.close()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
        self.stderr.close()


def reply(events, name):
    for e in events:
        if e["event"] == name:
            return e
    raise Failure(f"expected a {name} reply, got {events}")


def error_of(events):
    for e in events:
        if e["event"] == "error":
            return e["message"]
    raise Failure(f"expected an error, got {events}")


def check(condition, message):
    if not condition:
        raise Failure(message)


def scenario(a, b):
    ready_a = a.event("ready")
    ready_b = b.event("ready")
    check(ready_a["address"] == ADDRESS_A, f"A serves on {ready_a['address']}")
    check(ready_b["address"] == ADDRESS_B, f"B serves on {ready_b['address']}")
    check(ready_a["code"] == str(ip_to_int(ADDRESS_A)), f"A's connection code is {ready_a['code']}")
    check(ready_a["codeText"] == ready_a["code"][:5] + " " + ready_a["code"][5:], "code shown with one space")

    # Files on A, below its served home folder.
    big = os.urandom(4 << 20) + b"tail"
    with open(os.path.join(a.home, "share", "big.bin"), "wb") as f:
        f.write(big)
    with open(os.path.join(a.home, "share", "notes.txt"), "w") as f:
        f.write("notes\n")
    os.makedirs(os.path.join(a.home, "share", "secret"))
    upload = os.path.join(b.home, "up load.bin")
    with open(upload, "wb") as f:
        f.write(os.urandom(3 << 20))

    # A command that needs a peer fails with one clear line and the process carries on.
    check("no current share" in error_of(b.command("ls")), "ls without peers")
    check("Invalid code" in error_of(b.command("pair 12ab")), "unparsable code refused")

    # PC pairing: B types A's code, A shows a verification code for B, B types it.
    paired = reply(b.command("pair " + ready_a["codeText"]), "paired")
    check(paired["ipAddress"] == ADDRESS_A, f"pair answered by {paired}")
    shown = a.event("verification")
    check(shown["name"] == ready_b["name"], f"A shows the code for {shown['name']}")
    check(shown["text"] == ready_b["name"] + " is trying to connect, use the verification code below...",
          shown["text"])
    wrong = "9999" if shown["code"] != "9999" else "8888"
    check(error_of(b.command("verify " + wrong)) == "incorrect code", "wrong verification code")
    connected = reply(b.command("verify " + shown["code"]), "connected")
    # Every result line says whether the pairing is encrypted (between two of ours it is).
    joined = [a.event("joined", ipAddress=ADDRESS_B), b.event("joined", ipAddress=ADDRESS_A)]
    check(all(e["encrypted"] is True for e in [paired, connected, *joined]), f"{paired} / {connected} / {joined}")
    check(connected["securityCode"] == joined[0]["securityCode"] is not None, f"{connected} / {joined}")
    a.event("navigation", kind="backTo", screen="HomeScreen")
    peers = reply(b.command("peers"), "peers")["peers"]
    check([p["ipAddress"] for p in peers] == [ADDRESS_A] and peers[0]["current"], f"B's peers {peers}")

    # Listing; a hidden folder stays out of it.
    a.command("set hide " + os.path.join(a.home, "share", "secret"))
    root = reply(b.command("ls"), "listing")
    check({"isFile": False, "data": "share"} in root["entries"], f"root listing {root['entries']}")
    listing = reply(b.command("ls share"), "listing")["entries"]
    names = sorted(e["data"] for e in listing)
    check(names == ["share/big.bin", "share/notes.txt"], f"share listing {names}")

    # Download, bytes compared; asking again for the same listed entry is a repeat.
    b.command("get share/big.bin")
    b.event("message", kind="success", text="Added big.bin to the download queue")
    done = b.event("downloaded", name="big.bin")
    check(done["exists"] and done["size"] == len(big), f"downloaded {done}")
    check(digest(done["file"]) == hashlib.sha256(big).hexdigest(), "downloaded bytes differ")
    b.command("get share/big.bin")
    b.event("message", kind="warning", text="Already downloaded big.bin")

    # Upload into A's share folder.
    b.command(f'put "{upload}" share')
    up = b.event("uploaded", timeout=60)
    check(up["ok"], f"upload {up}")
    received = a.event("received", fileName="up load.bin", path="share")
    check(received["ipAddress"] == ADDRESS_B, f"received {received}")
    check(digest(os.path.join(a.home, "share", "up load.bin")) == digest(upload), "uploaded bytes differ")
    transfers = reply(b.command("transfers"), "transfers")
    check(transfers["downloads"][0]["state"] == "done" and transfers["uploads"][0]["state"] == "done",
          f"transfers {transfers}")
    # The same name again is refused by A and reported, not retried.
    b.command(f'put "{upload}" share')
    again = b.event("uploaded", timeout=60)
    check(not again["ok"] and again["error"] == "file already exists", f"second upload {again}")

    # New folder.
    folder = reply(b.command("mkdir newdir share"), "folder")
    check(folder["message"] == "created", f"mkdir {folder}")
    check(os.path.isdir(os.path.join(a.home, "share", "newdir")), "folder not on A's disk")
    check("exists" in error_of(b.command("mkdir newdir share")), "second mkdir")

    # Deletion: refused until A's owner allows it.
    notes = os.path.join(a.home, "share", "notes.txt")
    error_of(b.command("rm share/notes.txt"))
    check(os.path.exists(notes), "deleted without permission")
    a.command("set deletion on")
    deleted = reply(b.command("rm share/notes.txt"), "deleted")
    check(deleted["message"] == "Deleted 1 file Successfully", f"rm {deleted}")
    check(not os.path.exists(notes), "file still on A's disk")

    # Clipboard texts both ways.
    reply(b.command("clip hello from B"), "sent")
    a.event("clipboard-received", data="hello from B")
    shared = reply(a.command("clipboard"), "clipboard")["peers"]
    check(shared[0]["ipAddress"] == ADDRESS_B and [c["data"] for c in shared[0]["clipboard"]] == ["hello from B"],
          f"A's clipboard list {shared}")
    reply(a.command("clip  héllo from A "), "sent")
    b.event("clipboard-received", data="héllo from A")
    shared = reply(b.command("clipboard"), "clipboard")["peers"]
    check([c["data"] for c in shared[0]["clipboard"]] == ["héllo from A"], f"B's clipboard list {shared}")

    # Leaving: both sides drop each other and go back to the landing screen.
    reply(b.command("disconnect"), "disconnected")
    b.event("left", ipAddress=ADDRESS_A)
    a.event("left", ipAddress=ADDRESS_B)
    a.event("navigation", kind="backTo", screen="IndexScreen")
    check(reply(b.command("peers"), "peers")["peers"] == [], "B still has peers")

    # QR join: a wrong payload is refused, A's own payload joins.
    error_of(b.command("join bm90IGEgcGF5bG9hZA=="))
    reply(b.command("join " + ready_a["payload"]), "connected")
    a.event("joined", ipAddress=ADDRESS_B)

    # End of input: B tells A it leaves, then exits by itself.
    b.close_input()
    b.event("bye")
    a.event("left", ipAddress=ADDRESS_B)
    # B's input was a pipe and some of its commands failed (on purpose): a script learns it.
    check(b.process.wait(timeout=STEP_TIMEOUT) == 1, f"B exited with {b.process.returncode}")
    check(not [e for e in b.events if e["event"] == "log"], f"B logged errors: {[e for e in b.events if e['event'] == 'log']}")
    # B runs quiet: the screens' requests and the passing toasts are A's only, which is verbose.
    internals = [e for e in b.events if e["event"] in ("navigation", "sheet") or
                 (e["event"] == "toast" and not e["isError"])]
    check(not internals, f"B printed internals: {internals}")
    a.close_input()
    a.event("bye")
    check(a.process.wait(timeout=STEP_TIMEOUT) == 0, f"A exited with {a.process.returncode}")


def announced_address(a, b):
    """B announces the second address of its link: each side pairs with the other by code, and
    each lists the other's files; A downloads one of B's."""
    ready_a, ready_b = a.event("ready"), b.event("ready")
    check(ready_b["address"] == ADDRESS_B_SECOND, f"B serves on {ready_b['address']}")
    on_b = os.urandom(1 << 20)
    for peer, name, data in ((a, "notes.txt", b"notes\n"), (b, "from-b.bin", on_b)):
        with open(os.path.join(peer.home, "share", name), "wb") as f:
            f.write(data)

    def pair(caller, called, code, address):
        paired = reply(caller.command("pair " + code), "paired")
        check(paired["ipAddress"] == address, f"{caller.label}'s pair answered by {paired}")
        shown = called.event("verification")
        reply(caller.command("verify " + shown["code"]), "connected")
        called.event("joined", ipAddress=ADDRESS_B_SECOND if called is a else ADDRESS_A)
        caller.event("joined", ipAddress=address)

    pair(b, a, ready_a["codeText"], ADDRESS_A)
    names = [e["data"] for e in reply(b.command("ls share"), "listing")["entries"]]
    check("share/notes.txt" in names, f"B's listing of A {names}")
    reply(b.command("disconnect"), "disconnected")
    a.event("left", ipAddress=ADDRESS_B_SECOND)

    pair(a, b, ready_b["codeText"], ADDRESS_B_SECOND)
    names = [e["data"] for e in reply(a.command("ls share"), "listing")["entries"]]
    check("share/from-b.bin" in names, f"A's listing of B {names}")
    a.command("get share/from-b.bin")
    done = a.event("downloaded", name="from-b.bin", timeout=60)
    check(done["state"] == "done" and digest(done["file"]) == hashlib.sha256(on_b).hexdigest(), f"download {done}")
    refused = [e for peer in (a, b) for e in peer.events if e["event"] == "log"]
    check(not refused, f"errors logged: {refused}")


class NamespacePair:
    """Two network namespaces joined by a veth pair, the addresses of `addresses_a` on the first
    end (ADDRESS_A unless given) and those of `addresses_b` on the second (ADDRESS_B); removed
    again on exit. Named after this process, so runs side by side do not clash."""

    def __init__(self, addresses_a=(ADDRESS_A,), addresses_b=(ADDRESS_B,)):
        tag = str(os.getpid())
        self.a, self.b = f"vtr{tag}a", f"vtr{tag}b"
        self.veth_a, self.veth_b = f"vte{tag}a"[-15:], f"vte{tag}b"[-15:]
        self.addresses = ((self.a, self.veth_a, addresses_a), (self.b, self.veth_b, addresses_b))

    def __enter__(self):
        try:
            run("ip", "netns", "add", self.a)
            run("ip", "netns", "add", self.b)
            run("ip", "link", "add", self.veth_a, "type", "veth", "peer", "name", self.veth_b)
            run("ip", "link", "set", self.veth_a, "netns", self.a)
            run("ip", "link", "set", self.veth_b, "netns", self.b)
            for ns, dev, addresses in self.addresses:
                for address in addresses:
                    run("ip", "-n", ns, "addr", "add", address + "/24", "dev", dev)
                run("ip", "-n", ns, "link", "set", dev, "up")
                run("ip", "-n", ns, "link", "set", "lo", "up")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        run("ip", "netns", "del", self.a, check=False)
        run("ip", "netns", "del", self.b, check=False)


def report(error, peers):
    """Prints why the run failed and what each peer said last."""
    print(f"FAIL: {error}", file=sys.stderr)
    if isinstance(error, subprocess.CalledProcessError):
        print(error.stderr, file=sys.stderr)
    for p in peers:
        try:  # the error log usually says why a transfer failed
            p.deadline = time.monotonic() + 5
            print(f"--- {p.label} error log: {reply(p.command('logs', timeout=5), 'logs')['errors']}",
                  file=sys.stderr)
        except Exception:
            pass
        print(f"--- {p.label} output", file=sys.stderr)
        for event in p.events[-40:]:
            print("  " + json.dumps(event, ensure_ascii=False), file=sys.stderr)
        p.stderr.flush()
        with open(p.stderr.name, errors="replace") as f:
            print(f"--- {p.label} stderr (tail)\n" + "".join(f.readlines()[-20:]), file=sys.stderr)


def run_shaped_pair(script, what, scenario, total_timeout, passed):
    """The main of a test that shapes the link between two terminal peers (tc): checks the
    command line (the terminal peer's path), makes a fresh namespace pair and a work folder, runs
    scenario(ns, argv, work, deadline, peers) and returns the exit status: 0 with `passed`
    printed, 1 with a report of the peers still running, 2 for a wrong command line, 77 when
    namespaces or tc are missing here."""
    if len(sys.argv) != 2:
        print(f"usage: {script} PATH_TO_VANTREL_CLI", file=sys.stderr)
        return 2
    if not namespaces_available() or shutil.which("tc") is None:
        print(f"SKIP: {what} needs root for network namespaces and tc")
        return SKIP
    argv = [os.path.abspath(sys.argv[1]), "--json"]
    work = tempfile.mkdtemp(prefix="vantrel-e2e-")
    deadline = time.monotonic() + total_timeout
    peers = []
    try:
        with NamespacePair() as ns:
            try:
                scenario(ns, argv, work, deadline, peers)
            except Exception as e:  # any failure ends in the same report, then the clean-up
                report(e, [p for p in peers if p.process.poll() is None])
                return 1
            finally:
                for p in peers:
                    if p.process.poll() is None or not p.stderr.closed:
                        p.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(passed)
    return 0


def run_in_namespaces(what, argv_a, argv_b, scenario, passed, addresses_b=(ADDRESS_B,)):
    """Starts argv_a as peer A and argv_b as peer B in a fresh namespace pair (B's end holding
    `addresses_b`), runs scenario(a, b) and returns the exit status: 0 with `passed` printed, 1
    with a report, 77 when namespaces cannot be made here."""
    if not namespaces_available():
        print(f"SKIP: {what} needs root for network namespaces (ip netns)")
        return SKIP
    work = tempfile.mkdtemp(prefix="vantrel-e2e-")
    deadline = time.monotonic() + TOTAL_TIMEOUT
    peers = []
    try:
        with NamespacePair(addresses_b=addresses_b) as ns:
            try:
                a = Peer("A", ns.a, argv_a, os.path.join(work, "a"), deadline)
                peers.append(a)
                b = Peer("B", ns.b, argv_b, os.path.join(work, "b"), deadline)
                peers.append(b)
                scenario(a, b)
            except Exception as e:  # any failure ends in the same report, then the clean-up
                report(e, peers)
                return 1
            finally:
                for p in peers:
                    p.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(passed)
    return 0


def main():
    if len(sys.argv) != 2:
        print("usage: two_hosts.py PATH_TO_VANTREL_CLI", file=sys.stderr)
        return 2
    cli = os.path.abspath(sys.argv[1])
    status = run_in_namespaces("the two-host test", [cli, "--json", "--verbose"], [cli, "--json"], scenario,
                               "two hosts: pairing, listing, transfers, folders, deletion, clipboard and leaving all passed")
    if status != 0:
        return status
    return run_in_namespaces("the two-host test", [cli, "--json"], [cli, "--json", "--address", ADDRESS_B_SECOND],
                             announced_address, "a peer announcing its second address: paired both ways, listed "
                             "and downloaded", addresses_b=(ADDRESS_B, ADDRESS_B_SECOND))


if __name__ == "__main__":
    sys.exit(main())
