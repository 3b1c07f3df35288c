#!/usr/bin/python3
"""The app (offscreen) browsing a terminal peer's files, each in its own network namespace.

    app_browsing.py PATH_TO_APP_DRIVER PATH_TO_VANTREL_CLI

The terminal (192.168.77.3, deletion allowed) pairs with the app (192.168.77.2). The app then
lists the terminal's root, walks into a folder and back, downloads a file (the bytes compared
on disk), uploads two files dropped on its upload dialog and shows them finished in "All
Uploaded Files", cancels a large download halfway and retries it (once the queue numbers its
transfers), creates a folder through its dialog, deletes a file, shows a clipboard text the
terminal sent, and shows the lost-connection sheet once the terminal was killed.

Needs root for the namespaces; without it the test says so and is skipped (exit 77).
"""

import hashlib
import json
import os
import subprocess
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_hosts import ADDRESS_A, ADDRESS_B, check, reply, run_in_namespaces  # noqa: E402

TERMINAL_NAME = "Terminal B"
PAYLOAD = bytes(range(256)) * 4096 + b"the end"  # 1 MiB and a little, every byte value
WAIT_S = 30


def pane(app):
    return reply(app.command("pane"), "pane")


def wait_until(what, condition, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise AssertionError(f"{what} within {timeout} s")


def find_file(top, name):
    for folder, _, files in os.walk(top):
        if name in files:
            return os.path.join(folder, name)
    return None


def rows(app):
    return reply(app.command("rows"), "rows")["rows"]


def row_state(app, title):
    states = [r["state"] for r in rows(app) if r["title"] == title]
    return states[0] if states else None


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def uploads_through_the_dialog(app, root):
    """Two files dropped on the upload dialog land on the terminal's disk and show done."""
    app.command("click uploadButton")
    app.event("sheet", sheet="FileUpload")
    app.command("wait fileDropWidget visible true")
    outbox = tempfile.mkdtemp(prefix="vantrel-outbox-")
    try:
        sent = {"first-upload.bin": PAYLOAD[:300000], "second-upload.txt": b"the second file\n"}
        paths = []
        for name, data in sent.items():
            paths.append(os.path.join(outbox, name))
            with open(paths[-1], "wb") as f:
                f.write(data)
        check(reply(app.command("drop " + " ".join(paths)), "dropped")["accepted"], "the dialog took the drop")
        for name, data in sent.items():
            target = os.path.join(root, name)
            wait_until(f"{name} arrived whole",
                       lambda: os.path.isfile(target) and open(target, "rb").read() == data)
        # Escape closes the dialog; the upload indicator opens the list of all uploads.
        app.command("key Escape")
        wait_until("the dialog closed", lambda: reply(app.command("state"), "state")["stack"][-1] == "HomeScreen")
        app.command("click uploadWidget")
        app.event("sheet", sheet="AllFilesUploaded")
        wait_until("both uploads done in the list", lambda: all(row_state(app, n) == "done" for n in sent))
        app.command("key Escape")
    finally:
        shutil.rmtree(outbox, ignore_errors=True)


def shape_link(peer, rate):
    """Slows what `peer` sends (tc tbf on its end of the link), or lifts that with rate None:
    a file sent by the kernel crosses a bare veth in well under a second."""
    ns = subprocess.run(["ip", "netns", "identify", str(peer.process.pid)], check=True,
                        capture_output=True, text=True).stdout.strip()
    links = json.loads(subprocess.run(["ip", "-n", ns, "-j", "link"], check=True, capture_output=True,
                                      text=True).stdout)
    dev = next(link["ifname"] for link in links if link["ifname"] != "lo")
    if rate is None:
        subprocess.run(["tc", "-n", ns, "qdisc", "del", "dev", dev, "root"], check=True)
    else:
        subprocess.run(["tc", "-n", ns, "qdisc", "add", "dev", dev, "root", "tbf", "rate", rate, "burst", "256kb",
                        "latency", "200ms"], check=True)


def cancel_and_retry_download(app, cli, root, data_folder):
    """A large download cancelled halfway leaves nothing; retried, it arrives whole."""
    numbered = reply(app.command("transfers"), "transfers")["downloads"]
    if not numbered or "id" not in numbered[0]:
        print("SKIP: cancel and retry of a download: the queue does not number its transfers yet")
        return
    big = os.path.join(root, "large.bin")
    with open(big, "wb") as f:
        f.truncate(1 << 30)
    # Into a folder and back: the root is listed again, now with the large file.
    app.command("tile docs")
    app.command("wait-tile inner.txt")
    app.command("click previousButton")
    app.command("wait-tile large.bin")
    shape_link(cli, "200mbit")
    app.command("tile large.bin downloadButton")
    app.command("wait progressBar visible true")
    app.command("click progressBar")
    app.event("sheet", sheet="AllFilesDownloaded")
    wait_until("the large download runs", lambda: row_state(app, "large.bin") == "running")
    app.command("row large.bin cancelButton")
    wait_until("the download is cancelled", lambda: row_state(app, "large.bin") == "cancelled")
    left = [n for n in os.listdir(data_folder) if "large" in n]
    check(not left, f"a cancelled download left {left}")
    shape_link(cli, None)
    app.command("row large.bin retryButton")
    wait_until("the retried download is done", lambda: row_state(app, "large.bin") == "done", timeout=120)
    saved = find_file(data_folder, "large.bin")
    check(saved is not None and digest(saved) == digest(big), "the retried download differs")
    os.remove(saved)
    app.command("key Escape")


def no_errors(app, start):
    errors = [e for e in app.events[start:] if e["event"] == "error"]
    check(not errors, f"driver errors: {errors}")


def scenario(app, cli):
    ready_app = app.event("ready")
    cli.event("ready")
    settings = reply(cli.command("set name " + TERMINAL_NAME), "settings")
    root = settings["rootPath"]
    os.makedirs(os.path.join(root, "docs"), exist_ok=True)
    with open(os.path.join(root, "docs", "inner.txt"), "w") as f:
        f.write("inside")
    with open(os.path.join(root, "photo.bin"), "wb") as f:
        f.write(PAYLOAD)
    with open(os.path.join(root, "gone.txt"), "w") as f:
        f.write("delete me")
    reply(cli.command("set deletion on"), "settings")

    # The terminal pairs with the app; the app shows its verification code.
    reply(cli.command("pair " + ready_app["codeText"].replace(" ", "")), "paired")
    sheet = app.event("sheet", sheet="VerificationCode")
    reply(cli.command("verify " + sheet["code"]), "connected")
    app.command("wait-screen HomeScreen")
    start = len(app.events)

    # The root, listed once in history; then into docs and back.
    app.command("wait-tile photo.bin")
    state = pane(app)
    check(state["history"] == [""], f"history at the root: {state['history']}")
    check(all(name in state["entries"] for name in ("docs", "gone.txt", "photo.bin")),
          f"root entries {state['entries']}")
    app.command("tile docs")
    app.command("wait pathLine text /docs")
    app.command("wait-tile inner.txt")
    check(pane(app)["history"] == ["", "docs"], "history in docs")
    app.command("click previousButton")
    app.command("wait pathLine text /")
    app.command("wait-tile photo.bin")

    # A download lands whole in the app's data folder.
    app.command("tile photo.bin downloadButton")
    data_folder = ready_app["dataFolder"]
    wait_until("the download arrived", lambda: (p := find_file(data_folder, "photo.bin")) is not None
               and os.path.getsize(p) == len(PAYLOAD))
    with open(find_file(data_folder, "photo.bin"), "rb") as f:
        check(f.read() == PAYLOAD, "the downloaded bytes differ")

    uploads_through_the_dialog(app, root)
    cancel_and_retry_download(app, cli, root, data_folder)

    # A new folder through the dialog exists on the terminal's disk.
    app.command("click newFolderButton")
    app.event("sheet", sheet="NewFolder")
    app.command("type folderNameField fresh")
    app.command("key Return")
    app.event("toast", text="Folder Created")
    wait_until("the folder exists", lambda: os.path.isdir(os.path.join(root, "fresh")))
    app.command("wait-tile fresh")

    # Deleting from a tile's menu removes the file on the terminal's disk.
    app.command("tile gone.txt moreButton")
    app.command("wait deleteOne visible true")
    app.command("click deleteOne")
    app.event("sheet", sheet="DeleteFiles")
    app.command("click deletePermanentlyButton")
    wait_until("the file is gone", lambda: not os.path.exists(os.path.join(root, "gone.txt")))
    wait_until("the tile is gone", lambda: "gone.txt" not in pane(app)["entries"])

    # A clipboard text the terminal sends shows in the app's clipboard pane.
    cli.command("clip hello from the terminal")
    app.command("wait clipboardText text hello from the terminal")
    no_errors(app, start)

    # The terminal vanishes: the next listing fails and the sheet offers to drop it.
    cli.process.kill()
    cli.process.wait(timeout=10)
    app.command("click homeButton")
    app.event("sheet", sheet="LostConnection")
    app.command("wait lostConnectionHeading text Lost Connection to " + TERMINAL_NAME + "...")
    app.command("click lostConnectionDisconnect")
    app.command("wait-screen IndexScreen")
    check(reply(app.command("state"), "state")["shareGroup"] == [], "the app kept the lost terminal")
    no_errors(app, start)

    app.close_input()
    app.event("bye")
    check(app.process.wait(timeout=30) == 0, f"the app exited with {app.process.returncode}")


def main():
    if len(sys.argv) != 3:
        print("usage: app_browsing.py PATH_TO_APP_DRIVER PATH_TO_VANTREL_CLI", file=sys.stderr)
        return 2
    driver, cli = (os.path.abspath(p) for p in sys.argv[1:])
    return run_in_namespaces("the app browsing test", [driver], [cli, "--json"], scenario,
                             "app browsing: the app lists, walks, downloads, makes and deletes on a terminal peer")


if __name__ == "__main__":
    sys.exit(main())
