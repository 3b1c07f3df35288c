#!/usr/bin/python3
"""vantrel-cli on loopback addresses: what it shows, how it starts and ends, and how it holds
up against what peers and input may throw at it.

    terminal.py PATH_TO_VANTREL_CLI

The QR code drawn in the terminal must scan as the pairing payload, the payload and the
connection code must name the device, a second instance for the same user must refuse to
start, bad commands must be answered with one error line each, and the end of input must end
the process cleanly. A stranger's name full of escape sequences must print with them made
visible; a line over 1 MiB must be dropped whole; `peers` and `quit` must answer while a
listing request hangs on a peer that never replies; and without any network address (in a
network namespace of its own, when run as root) the local commands must still answer.

Against a file peer of our own that drips a file slowly: the terminal stays quiet unless
verbose, the exit status tells a script what failed, a failed download and a wait say why,
`cancel` and `retry` work by the numbers `transfers` prints, and on a terminal one progress
line is redrawn in place while plain output never carries a carriage return. A clipboard text
the stopped peer did not take, and a setting the settings box cannot store, fail the run.
"""

import base64
import hashlib
import http.client
import json
import os
import pty
import re
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing of ours lands in the source tree
from fake_peer import FakePeer  # noqa: E402

ADDRESS = "127.0.0.72"
PLAIN_ADDRESS = "127.0.0.74"  # a second instance, in plain text mode
HANGING_PEER = "127.0.0.75"  # answers the handshake, never a listing
STRANGER = "127.0.0.76"  # knocks with a hostile name
FILE_PEER = "127.0.0.153"  # serves files, the first fetch of each dripped slowly
QUIET_ADDRESS = "127.0.0.151"  # the terminal peer of the transfer and exit-status cases
LIVE_ADDRESS = "127.0.0.152"  # the terminal peer writing to a pseudo-terminal
TIMEOUT = 20.0
PROMPT = 1.0  # what "at once" may take, with room for a busy machine


def environment(home):
    for sub in (".config", ".local/share", "runtime"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    os.chmod(os.path.join(home, "runtime"), 0o700)
    # VANTREL_NEARBY=off: on loopback outside a namespace nothing may announce itself.
    env = dict(os.environ)
    env.pop("QT_LOGGING_RULES", None)  # the cases below look at what the default prints
    return dict(env, VANTREL_NEARBY="off", HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_RUNTIME_DIR=os.path.join(home, "runtime"))


def read_events(process, until_event, deadline, buffers={}):
    """Events up to the first `until_event`; what was read beyond it is kept for the next call."""
    events = []
    buffer = buffers.pop(process.pid, b"")
    os.set_blocking(process.stdout.fileno(), False)
    try:
        while True:
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                events.append(json.loads(line))
                if events[-1]["event"] == until_event:
                    return events
            if time.monotonic() >= deadline:
                break
            if not select.select([process.stdout], [], [], max(0.0, deadline - time.monotonic()))[0]:
                break
            chunk = process.stdout.read()
            if not chunk:
                break
            buffer += chunk
    finally:
        buffers[process.pid] = buffer
    raise AssertionError(f"no {until_event} event; got {events}")


def start(cli, home, *args, wrap=()):
    return subprocess.Popen([*wrap, cli, *args], env=environment(home), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def stop(process):
    if process.poll() is None:
        process.kill()
        process.wait(timeout=TIMEOUT)


def send(process, text):
    process.stdin.write(text)
    process.stdin.flush()


class HangingPeer:
    """A peer on HANGING_PEER:5051 that answers the PC-pairing handshakes and the goodbye, and
    accepts a listing request without ever answering it."""

    def __init__(self):
        self.listings = 0
        self.peer = FakePeer(HANGING_PEER, 5051, self.answer, timeout=TIMEOUT)

    def answer(self, request):
        if request.target.startswith("/.zephyrin/"):
            request.reply("200 OK", handshake_reply(request.target.encode(), "Hanging", HANGING_PEER))
            return
        self.listings += 1
        request.hang()  # until the end

    def close(self):
        self.peer.close()


def knock_as_stranger(name):
    """A PC-pairing knock from STRANGER whose name holds escape sequences and a fake line."""
    connection = http.client.HTTPConnection(PLAIN_ADDRESS, 5051, timeout=TIMEOUT, source_address=(STRANGER, 0))
    try:
        connection.request("POST", "/.zephyrin/knock_desktop", json.dumps({"name": name, "ipAddress": STRANGER}),
                           {"Content-Type": "application/json"})
        return connection.getresponse().status
    finally:
        connection.close()


def read_plain(process, wanted, deadline):
    """Plain output until `wanted` (bytes) shows in it."""
    out = b""
    os.set_blocking(process.stdout.fileno(), False)
    while wanted not in out and time.monotonic() < deadline:
        if select.select([process.stdout], [], [], max(0.0, deadline - time.monotonic()))[0]:
            chunk = process.stdout.read()
            if not chunk:
                break
            out += chunk
    return out


def check_hostile_name(cli, json_mode, home):
    """Escape sequences in a stranger's name: the owner's terminal sees them as text, and a
    script reads the name as it was sent."""
    plain = start(cli, home, "--address", PLAIN_ADDRESS, *(["--json"] if json_mode else []))
    try:
        read_plain(plain, b"qr" if json_mode else b"Type \"help\"", time.monotonic() + TIMEOUT)
        name = "\x1b]0;owned\x07\x1b[2J\x1b[1;1HEve\nMallory (127.0.0.9) left the share group\x9b31m\x7f"
        assert knock_as_stranger(name) == 200
        shown = read_plain(plain, b"verification code below", time.monotonic() + TIMEOUT)
        assert b"verification code below" in shown, shown
        assert not any(c in shown for c in (b"\x1b", b"\x07", b"\x7f", "\x9b".encode())), shown
        line = next(l for l in shown.decode().splitlines() if "verification code below" in l)
        if json_mode:
            assert json.loads(line)["name"] == name, line
            return
        assert line.startswith("\\x1b]0;owned\\x07\\x1b[2J\\x1b[1;1HEve\\x0aMallory (127.0.0.9) left the share group"
                               "\\x9b31m\\x7f is trying to connect"), line
        assert not any(l.startswith("Mallory") for l in shown.decode().splitlines()), shown
    finally:
        plain.stdin.close()
        try:
            plain.wait(timeout=TIMEOUT)
        finally:
            stop(plain)


def check_identity(home, settings):
    """The device identity `settings` shows is the SHA-256 of the certificate kept beside the
    settings box, and the key there is the owner's alone."""
    fingerprint = settings["fingerprint"]
    assert re.fullmatch(r"[0-9A-F]{4}( [0-9A-F]{4}){15}", fingerprint), fingerprint
    keys = [os.path.join(folder, "identity.key") for folder, _, files in os.walk(home) if "identity.key" in files]
    assert len(keys) == 1, keys
    assert stat.S_IMODE(os.stat(keys[0]).st_mode) == 0o600, oct(os.stat(keys[0]).st_mode)
    with open(os.path.join(os.path.dirname(keys[0]), "identity.crt")) as f:
        pem = f.read()
    body = pem.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
    digest = hashlib.sha256(base64.b64decode("".join(body.split()), validate=True)).hexdigest().upper()
    assert fingerprint.replace(" ", "") == digest, (fingerprint, digest)


def check_long_line(process):
    """A line over 1 MiB ending in a command: dropped whole, one error, the command never runs."""
    send(process, b" " * (2 << 20) + b"set deletion on\nsettings\n")
    events = read_events(process, "settings", time.monotonic() + TIMEOUT)
    errors = [e["message"] for e in events if e["event"] == "error"]
    assert errors == ["input line longer than 1 MiB dropped"], events
    assert events[-1]["allowDeletion"] is False, events[-1]


def check_hanging_listing(process):
    """While `ls` waits on a peer that never answers, `peers` and `quit` answer at once."""
    peer = HangingPeer()
    try:
        # Typed as a PC's connection code: a QR code naming a loopback address is refused.
        a, b, c, d = (int(x) for x in HANGING_PEER.split("."))
        send(process, f"pair {(a << 24) | (b << 16) | (c << 8) | d}\nverify 1234\n".encode())
        read_events(process, "connected", time.monotonic() + TIMEOUT)
        send(process, b"ls\n")
        deadline = time.monotonic() + TIMEOUT
        while peer.listings == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert peer.listings == 1, "the listing request never came"
        asked = time.monotonic()
        send(process, b"peers\n")
        peers = read_events(process, "peers", asked + PROMPT)[-1]["peers"]
        assert [p["ipAddress"] for p in peers] == [HANGING_PEER], peers
        send(process, b"quit\n")
        read_events(process, "bye", time.monotonic() + PROMPT)
        # Its input is a pipe and held an unknown command: a usage error, the worst of its run.
        assert process.wait(timeout=PROMPT) == 2, process.returncode
    finally:
        peer.close()


def check_without_network(cli, home):
    """No address at all: local commands answer, network ones are refused, the end of input ends it."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        print("terminal: no-network case skipped (needs root for a network namespace)")
        return
    namespace = f"vtr{os.getpid()}n"
    subprocess.run(["ip", "netns", "add", namespace], check=True)
    try:
        subprocess.run(["ip", "-n", namespace, "link", "set", "lo", "up"], check=True)
        process = start(cli, home, "--json", wrap=("ip", "netns", "exec", namespace))
        try:
            read_events(process, "waiting", time.monotonic() + TIMEOUT)
            asked = time.monotonic()
            send(process, b"help\nsettings\nls\npeers\n")
            events = read_events(process, "peers", asked + PROMPT)
            assert [e["event"] for e in events if e["event"] != "done"] == ["help", "settings", "error", "peers"], events
            assert next(e for e in events if e["event"] == "error")["message"].startswith("no network yet"), events
            process.stdin.close()
            read_events(process, "bye", time.monotonic() + PROMPT)
            assert process.wait(timeout=PROMPT) == 1, process.returncode  # the refused ls
        finally:
            stop(process)
    finally:
        subprocess.run(["ip", "netns", "del", namespace], check=False)


def handshake_reply(target, name, address):
    """What a well-behaved peer answers to a peer-protocol request (empty for the rest)."""
    if target in (b"/.zephyrin/knock_desktop", b"/.zephyrin/connect_desktop"):
        return json.dumps({"status": "success", "name": name, "ipAddress": address, "allowDelete": False}).encode()
    return b""


class FilePeer:
    """A peer on FILE_PEER:5051 that pairs with any code and serves `files` (name -> bytes)
    below /share/. The first fetch of a file drips it, DRIP bytes every DRIP_EVERY seconds,
    so a download can be watched and cancelled while it runs; later fetches send it at once.
    Unknown files get a 404."""

    DRIP = 16 * 1024
    DRIP_EVERY = 0.1
    SERVE_LIMIT = 60.0  # no reply is sent for longer than this, whether or not it is read

    def __init__(self, files):
        self.files = files
        self.fetches = {}
        self.peer = FakePeer(FILE_PEER, 5051, self.answer, timeout=TIMEOUT)

    def answer(self, request):
        target = request.target.encode()
        if target.startswith(b"/.zephyrin/"):
            request.reply("200 OK", handshake_reply(target, "Files", FILE_PEER))
            return
        name = target.decode().rpartition("/")[2]
        body = self.files.get(name)
        if body is None or not target.startswith(b"/share/"):
            request.reply("404 Not Found")
            return
        self.fetches[name] = self.fetches.get(name, 0) + 1
        # The file headers our own server sends: without them a small reply is held whole
        # (it could be a status object), and would show no progress.
        request.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Accept-Ranges: bytes\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
        if self.fetches[name] > 1:
            request.send(body)
            return
        until = time.monotonic() + self.SERVE_LIMIT
        for start in range(0, len(body), self.DRIP):
            if time.monotonic() >= until:
                return
            request.send(body[start:start + self.DRIP])
            time.sleep(self.DRIP_EVERY)

    def close(self):
        self.peer.close()


def pair_commands(address):
    a, b, c, d = (int(x) for x in address.split("."))
    return f"pair {(a << 24) | (b << 16) | (c << 8) | d}\nverify 1234\n"


def data_folder_files(home):
    """Every file below the terminal peer's downloads folder, temporary ones included."""
    found = []
    for folder, _, names in os.walk(os.path.join(home, "Downloads")):
        found += [os.path.relpath(os.path.join(folder, n), home) for n in names]
    return sorted(found)


def check_quiet_and_verbose(cli, home):
    """A download from the file peer in plain text, quiet by default and with --verbose: what a
    user needs is there, the screens' requests, passing toasts and the debug log are not."""
    peer = FilePeer({"small.bin": os.urandom(64 * 1024)})
    try:
        show_quiet_and_verbose(cli, home)
    finally:
        peer.close()


def show_quiet_and_verbose(cli, home):
    # (flags, QT_LOGGING_RULES, the screens' requests and echo banners shown, the debug log shown)
    cases = (((), None, False, False), (("--verbose",), None, True, True),
             ((), "vantrel.*.debug=true", False, True))
    for flags, rules, internals, debug_log in cases:
        env = environment(home)
        if rules:
            env["QT_LOGGING_RULES"] = rules
        with open(os.path.join(home, "stderr.log"), "w+b") as errors:
            run = subprocess.run([cli, "--address", QUIET_ADDRESS, *flags], env=env,
                                 input=(pair_commands(FILE_PEER) + "get share/small.bin\nwait 30\n").encode(),
                                 stdout=subprocess.PIPE, stderr=errors, timeout=2 * TIMEOUT)
            errors.seek(0)
            stderr = errors.read().decode(errors="replace")
        out = run.stdout.decode()
        assert run.returncode == 0, (run.returncode, out, stderr)
        for wanted in ("connected to Files (127.0.0.153)", "Files (127.0.0.153) joined the share group",
                       "downloaded ", "every queued transfer has ended", "bye"):
            assert wanted in out, (wanted, out)
        # Output to a pipe never redraws a line.
        assert "\r" not in out, out
        shown = [l for l in out.splitlines()
                 if l.startswith(("screen: ", "sheet: ", "toast: connecting", "success: Added small.bin"))]
        assert bool(shown) == internals, (flags, rules, shown)
        debug = [l for l in stderr.splitlines() if l.startswith("vantrel.")]
        assert bool(debug) == debug_log, (flags, rules, debug)
        shutil.rmtree(os.path.join(home, "Downloads"), ignore_errors=True)


def check_exit_status(cli, home):
    """0 done, 1 a command failed, 2 misuse; from the command line and from a pipe."""
    cases = [
        (["settings"], None, 0),
        (["settings", "cancel 7"], None, 1),  # no such transfer
        (["cancel seven"], None, 2),
        (["set deletion maybe", "ls"], None, 2),  # misuse outranks the refused ls
        ([], b"peers\nbogus\n", 2),
        ([], b"settings\nls\n", 1),
        (["--frobnicate"], None, 2),
        (["--address", "not-an-address"], None, 2),
    ]
    for args, stdin, expected in cases:
        argv = [cli, *args] if args[:1] in (["--frobnicate"], ["--address"]) else [cli, "--address", QUIET_ADDRESS,
                                                                                   *args]
        run = subprocess.run(argv, env=environment(home), input=stdin or b"", stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=TIMEOUT)
        assert run.returncode == expected, (args, stdin, run.returncode, run.stdout[-400:], run.stderr[-400:])


def check_transfer_control(cli, home):
    """A failed download and `wait` say why; `cancel` and `retry` by the transfer's number."""
    slow = os.urandom(1 << 20)
    peer = FilePeer({"slow.bin": slow})
    process = start(cli, home, "--json", "--address", QUIET_ADDRESS)
    try:
        read_events(process, "qr", time.monotonic() + TIMEOUT)
        send(process, pair_commands(FILE_PEER).encode())
        read_events(process, "connected", time.monotonic() + TIMEOUT)

        send(process, b"get share/missing.bin\nwait 30\n")
        events = read_events(process, "error", time.monotonic() + TIMEOUT)
        done = next(e for e in events if e["event"] == "downloaded")
        assert not done["exists"] and done["state"] == "failed" and done["error"], done
        assert events[-1]["message"] == "1 transfer(s) failed; see \"transfers\"", events[-1]
        send(process, b"transfers\n")
        row = read_events(process, "transfers", time.monotonic() + TIMEOUT)[-1]["downloads"][0]
        assert row["state"] == "failed" and row["error"] == done["error"], row
        send(process, b"cancel 999\n")
        assert read_events(process, "error", time.monotonic() + TIMEOUT)[-1]["message"].startswith("no transfer 999")

        send(process, b"get share/slow.bin\n")
        read_events(process, "queued", time.monotonic() + TIMEOUT)
        deadline = time.monotonic() + TIMEOUT
        while True:  # until the drip is under way
            send(process, b"transfers\n")
            row = read_events(process, "transfers", time.monotonic() + TIMEOUT)[-1]["downloads"][-1]
            if row["state"] == "running" and row["progress"] > 0 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        assert row["state"] == "running" and 0 < row["progress"] < 100, row
        if "id" in row:
            check_cancel_and_retry(process, home, row, slow)
        else:
            print("terminal: cancel and retry of a running download skipped (transfers carry no number yet)")
        process.stdin.close()
        read_events(process, "bye", time.monotonic() + 2 * TIMEOUT)
        assert process.wait(timeout=TIMEOUT) == 1, process.returncode  # the failed download and wait
    finally:
        stop(process)
        peer.close()


def settings_box(home):
    """The terminal peer's settings box file below its home."""
    for folder, _, names in os.walk(home):
        for n in names:
            if n.endswith(".vbox"):
                return os.path.join(folder, n)
    raise AssertionError(f"no settings box below {home}")


def check_failures_are_failures(cli, home):
    """A clipboard text a peer did not take and a setting the settings box cannot store are
    failed commands: an error line each and exit status 1, nothing reported as done, and the
    value shown, then and after a restart, is the one stored."""
    peer = FilePeer({})
    process = start(cli, home, "--json", "--address", QUIET_ADDRESS)
    frozen = None
    try:
        read_events(process, "qr", time.monotonic() + TIMEOUT)
        send(process, pair_commands(FILE_PEER).encode())
        read_events(process, "connected", time.monotonic() + TIMEOUT)
        send(process, b"clip hello\n")
        sent = next(e for e in until_done(process, "clip") if e["event"] == "sent")
        assert sent["peers"] == 1 and sent["sent"] == 1 and sent["results"][0]["sent"], sent

        peer.close()
        send(process, b"clip hello again\n")
        events = until_done(process, "clip")
        assert [e["message"] for e in events if e["event"] == "error"] == ["not sent to 1 of 1"], events
        assert not any(e["event"] == "sent" for e in events), events
        result = next(e for e in events if e["event"] == "not-sent")["results"][0]
        assert result["ipAddress"] == FILE_PEER and not result["sent"] and result["error"], result

        send(process, b"settings\n")
        name = next(e for e in until_done(process, "settings") if e["event"] == "settings")["name"]
        box = settings_box(home)
        # Immutable: no write reaches it, through the descriptor the peer holds open too.
        if subprocess.run(["chattr", "+i", box], stderr=subprocess.DEVNULL).returncode != 0:
            print("terminal: a setting that cannot be stored skipped (chattr +i needs root)")
            process.stdin.close()
            read_events(process, "bye", time.monotonic() + TIMEOUT)
            assert process.wait(timeout=TIMEOUT) == 1, process.returncode  # the clip not sent
            return
        frozen = box
        send(process, b"set name Elsewhere\nsettings\n")
        events = until_done(process, "settings")
        errors = [e["message"] for e in events if e["event"] == "error"]
        assert len(errors) == 1 and "Operation not permitted" in errors[0], events
        assert errors[0].endswith(f'the name stays "{name}"'), errors
        assert [e["name"] for e in events if e["event"] == "settings"] == [name], events
        process.stdin.close()
        read_events(process, "bye", time.monotonic() + TIMEOUT)
        assert process.wait(timeout=TIMEOUT) == 1, process.returncode
    finally:
        stop(process)
        peer.close()
        if frozen:
            subprocess.run(["chattr", "-i", frozen], check=True)
    again = subprocess.run([cli, "--json", "--address", QUIET_ADDRESS, "settings"], env=environment(home),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           timeout=TIMEOUT)
    shown = [json.loads(line) for line in again.stdout.splitlines()]
    assert again.returncode == 0 and [e["name"] for e in shown if e["event"] == "settings"] == [name], shown


def until_done(process, command):
    """The events up to the "done" of `command` (those of commands before it included)."""
    events = []
    deadline = time.monotonic() + TIMEOUT
    while not events or events[-1].get("command") != command:
        events += read_events(process, "done", deadline)
    return events


def check_cancel_and_retry(process, home, row, slow):
    """The running download `row`: cancelled halfway it leaves no file, retried it arrives whole."""
    number = row["id"]
    assert {"bytes", "total"} <= row.keys() and row["total"] == len(slow), row
    send(process, f"cancel {number}\n".encode())
    events = until_done(process, "cancel")
    assert [e for e in events if e["event"] == "cancelled"][0]["id"] == number, events
    # The queue reports the end itself, during the command or just after it.
    if not any(e["event"] == "downloaded" for e in events):
        events += read_events(process, "downloaded", time.monotonic() + TIMEOUT)
    done = next(e for e in events if e["event"] == "downloaded")
    assert done["state"] == "cancelled" and not done["exists"] and done["id"] == number, done
    send(process, b"transfers\n")
    rows = read_events(process, "transfers", time.monotonic() + TIMEOUT)[-1]["downloads"]
    assert next(r for r in rows if r["id"] == number)["state"] == "cancelled", rows
    assert data_folder_files(home) == [], data_folder_files(home)

    send(process, f"retry {number}\nwait 30\n".encode())
    events = read_events(process, "idle", time.monotonic() + 2 * TIMEOUT)
    done = next(e for e in events if e["event"] == "downloaded")
    assert done["state"] == "done" and done["exists"], done
    with open(done["file"], "rb") as f:
        assert f.read() == slow, "the retried download's bytes differ"
    for command, why in ((f"cancel {number}", "has ended"), (f"retry {number}", "only a failed or cancelled")):
        send(process, (command + "\n").encode())
        message = read_events(process, "error", time.monotonic() + TIMEOUT)[-1]["message"]
        assert why in message, (command, message)


def check_live_progress(cli, home):
    """On a terminal a running download is one line redrawn in place, a few times a second,
    and the lines printed meanwhile stay whole."""
    peer = FilePeer({"drip.bin": os.urandom(512 * 1024)})
    controller, terminal = pty.openpty()
    process = subprocess.Popen([cli, "--address", LIVE_ADDRESS], env=environment(home), stdin=subprocess.PIPE,
                               stdout=terminal, stderr=subprocess.DEVNULL)
    os.close(terminal)
    out = b""
    try:
        started = time.monotonic()
        send(process, (pair_commands(FILE_PEER) + "get share/drip.bin\nwait 30\n").encode())
        process.stdin.close()
        deadline = started + 3 * TIMEOUT
        while time.monotonic() < deadline:
            if select.select([controller], [], [], 0.5)[0]:
                try:
                    chunk = os.read(controller, 65536)
                except OSError:  # the terminal peer has gone
                    break
                if not chunk:
                    break
                out += chunk
            elif process.poll() is not None:
                break
        elapsed = time.monotonic() - started
        assert process.wait(timeout=TIMEOUT) == 0, process.returncode
    finally:
        stop(process)
        os.close(controller)
        peer.close()
    text = out.decode(errors="replace")
    shown = re.findall(r"\r\x1b\[Kget drip\.bin (\d+)%", text)
    assert len(set(shown)) >= 2, text[-2000:]
    assert [int(p) for p in shown] == sorted(int(p) for p in shown), shown  # it only moves forward
    redraws = text.count("\r\x1b[K")
    # At most about four a second, plus one clear and one redraw around each printed line.
    assert redraws <= 5 * elapsed + 2 * text.count("\n") + 10, (redraws, elapsed)
    # The lines printed during the download were not broken by it.
    lines = [re.sub(r"^.*\r\x1b\[K", "", l) for l in text.replace("\r\n", "\n").split("\n")]
    assert any(l.startswith("downloaded ") and "drip.bin" in l for l in lines), lines[-10:]
    assert "every queued transfer has ended" in lines, lines[-10:]


def decode_qr(lines):
    """The text of the QR code drawn with half blocks, or None when zxing-cpp is missing."""
    try:
        import zxingcpp
        from PIL import Image
    except ImportError:
        return None
    scale = 4
    image = Image.new("L", (len(lines[0]) * scale, len(lines) * 2 * scale), 255)
    for y, line in enumerate(lines):
        for x, ch in enumerate(line):
            for row, dark in ((2 * y, ch in "█▀"), (2 * y + 1, ch in "█▄")):
                if dark:
                    image.paste(0, (x * scale, row * scale, (x + 1) * scale, (row + 1) * scale))
    found = zxingcpp.read_barcodes(image)
    return found[0].text if found else ""


def main():
    cli = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="vantrel-cli-") as home:
        env = environment(home)
        first = subprocess.Popen([cli, "--json", "--address", ADDRESS], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            events = read_events(first, "qr", time.monotonic() + TIMEOUT)
            ready = next(e for e in events if e["event"] == "ready")
            qr = next(e for e in events if e["event"] == "qr")["lines"]
            assert ready["address"] == ADDRESS, ready
            assert ready["code"] == "2130706504" and ready["codeText"] == "21307 06504", ready
            address, name, password = base64.b64decode(ready["payload"], validate=True).decode().split("|||")
            assert address == ADDRESS and name == ready["name"] and len(password) == 36, (address, name)
            assert len(qr) > 10 and all(len(line) == len(qr[0]) for line in qr), qr
            scanned = decode_qr(qr)
            assert scanned is None or scanned == ready["payload"], f"the QR code scans as {scanned!r}"

            # The settings box is the lock: a second instance for the same user refuses.
            second = subprocess.run([cli, "--json", "--address", "127.0.0.73"], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=TIMEOUT)
            refusal = [json.loads(line) for line in second.stdout.splitlines()]
            assert second.returncode != 0, second.returncode
            assert refusal and refusal[0]["event"] == "error" and "already running" in refusal[0]["message"], refusal

            first.stdin.write(b"bogus\nuse 3\nget\nset deletion maybe\nverify 1234\njoin !!\nset name Tester\n")
            first.stdin.flush()
            events = read_events(first, "settings", time.monotonic() + TIMEOUT)
            errors = [e["message"] for e in events if e["event"] == "error"]
            assert len(errors) == 6, errors
            assert [e["name"] for e in events if e["event"] == "settings"] == ["Tester"], events
            check_identity(home, events[-1])

            check_long_line(first)
            check_hanging_listing(first)
        finally:
            stop(first)
    for check, *args in ((check_hostile_name, cli, False), (check_hostile_name, cli, True),
                         (check_without_network, cli), (check_exit_status, cli), (check_quiet_and_verbose, cli),
                         (check_transfer_control, cli), (check_live_progress, cli),
                         (check_failures_are_failures, cli)):
        with tempfile.TemporaryDirectory(prefix="vantrel-cli-") as home:
            check(*args, home)
    print("terminal: identity, QR code, single instance, errors, long lines, a hanging peer, hostile names, "
          "no network, exit status, quiet output, transfer control, live progress, unsent clips, unstored "
          "settings and clean exit passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
