#!/usr/bin/python3
"""One vantrel-cli on a loopback address, no peers: what it shows and how it starts and ends.

    terminal.py PATH_TO_VANTREL_CLI

The QR code drawn in the terminal must scan as the pairing payload, the payload and the
connection code must name the device, a second instance for the same user must refuse to
start, bad commands must be answered with one error line each, and the end of input must end
the process cleanly.
"""

import base64
import json
import os
import select
import subprocess
import sys
import tempfile
import time

ADDRESS = "127.0.0.72"
TIMEOUT = 20.0


def environment(home):
    for sub in (".config", ".local/share", "runtime"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    os.chmod(os.path.join(home, "runtime"), 0o700)
    return dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_RUNTIME_DIR=os.path.join(home, "runtime"))


def read_events(process, until_event, deadline):
    events, buffer = [], b""
    os.set_blocking(process.stdout.fileno(), False)
    while time.monotonic() < deadline:
        if not select.select([process.stdout], [], [], max(0.0, deadline - time.monotonic()))[0]:
            break
        chunk = process.stdout.read()
        if not chunk:
            break
        buffer += chunk
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            events.append(json.loads(line))
            if events[-1]["event"] == until_event:
                return events
    raise AssertionError(f"no {until_event} event; got {events}")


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
            first.stdin.close()
            events = read_events(first, "bye", time.monotonic() + TIMEOUT)
            errors = [e["message"] for e in events if e["event"] == "error"]
            assert len(errors) == 6, errors
            assert [e["name"] for e in events if e["event"] == "settings"] == ["Tester"], events
            assert first.wait(timeout=TIMEOUT) == 0, first.returncode
        finally:
            if first.poll() is None:
                first.kill()
                first.wait(timeout=TIMEOUT)
    print("terminal: identity, QR code, single instance, errors and clean exit passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
