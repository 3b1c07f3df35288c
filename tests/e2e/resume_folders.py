#!/usr/bin/python3
"""Downloads that survive a dropped link and a restarted peer, and whole folders both ways,
between two real vantrel-cli processes in two network namespaces.

    resume_folders.py PATH_TO_VANTREL_CLI

The link is shaped (tc tbf) so that a 256 MiB file takes seconds: at about half, A's end of the
link is taken down for 5 s and brought back, and the download ends complete with under
256 MiB + 1 MiB of payload sent by A in all. A second file is cut by killing A by its PID at
about half; A starts again, B pairs again and retries the download by its number, which asks
only for the rest (the payload A's second run sends is under half the file). A third file is
cut by killing B, the downloading side, by its PID at about half; B starts again with nothing
of it in memory, pairs again and gets the file anew, and the description kept beside the part
file lets it ask only for what is missing (A sends the file less what the part file holds). An
upload from B is cut by A's end of the link going down until B's upload gives up on it (no byte
for 30 s): B's row shows "retrying in N s", the link comes back, and the file arrives whole,
once. Then `get -r` and `put -r` of a tree with three levels, an empty folder, a
name with spaces and one with non-ASCII letters arrive whole.

Needs root for the namespaces; without it the test says so and is skipped (exit 77).
"""

import hashlib
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import two_hosts as th  # noqa: E402

SIZE = 256 << 20
UPLOAD_SIZE = 192 << 20  # most of it still to send when the link goes down at a fifth
RATE = "400mbit"  # 256 MiB in about 5 s: long enough to act at half, short enough for a test
TOTAL_TIMEOUT = 340.0


def link_stats(ns, dev):
    out = th.run("ip", "-n", ns, "-s", "-j", "link", "show", "dev", dev).stdout
    stats = json.loads(out)[0]["stats64"]["tx"]
    return stats["bytes"], stats["packets"]


def payload_sent(before, after):
    """TCP payload bytes from the change in a link's counters: each frame carries 66 bytes of
    Ethernet, IPv4 and TCP (with timestamps) headers."""
    return (after[0] - before[0]) - 66 * (after[1] - before[1])


def description_of(part):
    """The lines of the description beside a part file (".<hash>.resume"), {} when there is none."""
    try:
        with open(part[:-len(".part")] + ".resume", encoding="utf-8") as f:
            return dict(line.split(" ", 1) for line in f.read().splitlines()[1:])
    except FileNotFoundError:
        return {}


def find_part(home, name, timeout, deadline):
    """The part file of `name` below B's home (the one whose description names it), once it
    exists; polled, bounded."""
    until = min(time.monotonic() + timeout, deadline)
    while time.monotonic() < until:
        for folder, _, files in os.walk(home):
            for f in files:
                path = os.path.join(folder, f)
                if f.startswith(".") and f.endswith(".part") and description_of(path).get("name") == name:
                    return path
        time.sleep(0.05)
    raise th.Failure(f"no part file of {name} within {timeout} s")


def written(path):
    """Bytes a part file holds, all whole: it is written in order from its start."""
    return os.stat(path).st_size


def wait_for_size(path, size, timeout, deadline):
    until = min(time.monotonic() + timeout, deadline)
    while time.monotonic() < until:
        try:
            if written(path) >= size:
                return
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    raise th.Failure(f"{path} did not reach {size} bytes within {timeout} s")


def upload_row(peer, number, predicate, timeout, deadline):
    """B's row of upload `number` in `transfers` once it satisfies predicate; polled, bounded."""
    until = min(time.monotonic() + timeout, deadline)
    rows = []
    while time.monotonic() < until:
        rows = th.reply(peer.command("transfers"), "transfers")["uploads"]
        row = next((r for r in rows if r.get("id") == number), None)
        if row and predicate(row):
            return row
        time.sleep(0.05)
    raise th.Failure(f"upload {number} not as awaited within {timeout} s: {rows}")


def tree_of(root):
    """Relative folders and (relative file, sha256) pairs below root."""
    folders, files = set(), set()
    for folder, subfolders, names in os.walk(root):
        rel = os.path.relpath(folder, root)
        for s in subfolders:
            folders.add(os.path.normpath(os.path.join(rel, s)))
        for n in names:
            with open(os.path.join(folder, n), "rb") as f:
                files.add((os.path.normpath(os.path.join(rel, n)), hashlib.sha256(f.read()).hexdigest()))
    return folders, files


def make_tree(root):
    os.makedirs(os.path.join(root, "level1", "level2", "level3"))
    os.makedirs(os.path.join(root, "empty"))
    for rel, size in (("with space.txt", 1000), ("ünïcødé.bin", 70000), ("level1/level2/level3/deep.bin", 300000),
                      ("level1/a.txt", 10)):
        with open(os.path.join(root, rel), "wb") as f:
            f.write(os.urandom(size))


def pair(a, b, ready_a, ready_b):
    th.reply(b.command("pair " + ready_a["codeText"]), "paired")
    shown = a.event("verification")
    th.check(shown["name"] == ready_b["name"], f"A shows the code for {shown['name']}")
    th.reply(b.command("verify " + shown["code"]), "connected")
    a.event("joined", ipAddress=th.ADDRESS_B)


def start_a(ns, argv, home, deadline, label="A"):
    return th.Peer(label, ns.a, argv, home, deadline)


def scenario(ns, argv, work, deadline, peers):
    a = start_a(ns, argv, os.path.join(work, "a"), deadline)
    peers.append(a)
    b = th.Peer("B", ns.b, argv, os.path.join(work, "b"), deadline)
    peers.append(b)
    ready_a, ready_b = a.event("ready"), b.event("ready")
    pair(a, b, ready_a, ready_b)
    share = os.path.join(a.home, "share")
    th.run("tc", "-n", ns.a, "qdisc", "add", "dev", ns.veth_a, "root", "tbf", "rate", RATE, "burst", "256kb",
           "latency", "200ms")

    # A link that goes down for 5 s at about half, then up again.
    for name in ("big.bin", "second.bin"):
        with open(os.path.join(share, name), "wb") as f:
            for _ in range(SIZE >> 20):
                f.write(os.urandom(1 << 20))
    before = link_stats(ns.a, ns.veth_a)
    b.command("get share/big.bin")
    part = find_part(b.home, "big.bin", 30, deadline)
    wait_for_size(part, SIZE // 2, 60, deadline)
    th.run("ip", "-n", ns.a, "link", "set", ns.veth_a, "down")
    time.sleep(5)
    th.run("ip", "-n", ns.a, "link", "set", ns.veth_a, "up")
    done = b.event("downloaded", name="big.bin", timeout=120)
    th.check(done["state"] == "done" and done["size"] == SIZE, f"after the dropped link: {done}")
    th.check(th.digest(done["file"]) == th.digest(os.path.join(share, "big.bin")), "big.bin differs")
    sent = payload_sent(before, link_stats(ns.a, ns.veth_a))
    th.check(sent < SIZE + (1 << 20), f"A sent {sent} bytes of payload for a {SIZE}-byte file")
    print(f"dropped link: A sent {sent / (1 << 20):.1f} MiB of payload for 256 MiB", flush=True)

    # A killed by its PID at about half: B's retries find it gone, then refused (A forgot B);
    # after pairing again, B's retry asks for the rest only.
    queued = th.reply(b.command("get share/second.bin"), "queued")
    part = find_part(b.home, "second.bin", 30, deadline)
    wait_for_size(part, SIZE // 2, 60, deadline)
    os.kill(a.process.pid, signal.SIGKILL)
    a.process.wait(timeout=10)
    a.stderr.close()
    kept = written(part)
    a = start_a(ns, argv, a.home, deadline, "A again")
    peers.append(a)
    ready_a = a.event("ready")
    failed = b.event("downloaded", name="second.bin", timeout=90)
    th.check(failed["state"] == "failed", f"second.bin after the kill: {failed}")
    th.check(os.path.exists(part) and written(part) >= kept, "the part file was not kept")
    pair(a, b, ready_a, ready_b)
    before = link_stats(ns.a, ns.veth_a)
    b.command(f"retry {queued['id']}")
    done = b.event("downloaded", name="second.bin", timeout=120)
    th.check(done["state"] == "done", f"second.bin after the retry: {done}")
    th.check(th.digest(done["file"]) == th.digest(os.path.join(share, "second.bin")), "second.bin differs")
    th.check(not os.path.exists(part), "the part file is still there")
    sent = payload_sent(before, link_stats(ns.a, ns.veth_a))
    th.check(sent < SIZE - kept + (1 << 20), f"the retry sent {sent} bytes with {kept} kept")
    print(f"restarted peer: {kept / (1 << 20):.1f} MiB kept, the retry sent {sent / (1 << 20):.1f} MiB", flush=True)

    # B killed by its PID at about half: started again it knows nothing of the download nor of A
    # (A drops it, and they pair again); the file asked for anew comes as only what is missing.
    with open(os.path.join(share, "third.bin"), "wb") as f:
        for _ in range(SIZE >> 20):
            f.write(os.urandom(1 << 20))
    b.command("get share/third.bin")
    part = find_part(b.home, "third.bin", 30, deadline)
    wait_for_size(part, SIZE // 2, 60, deadline)
    os.kill(b.process.pid, signal.SIGKILL)
    b.process.wait(timeout=10)
    b.stderr.close()
    kept = written(part)
    described = description_of(part)
    th.check(described.get("name") == "third.bin" and described.get("size") == str(SIZE),
             f"the description of the part: {described}")
    th.check(kept >= SIZE // 2, f"the part holds {kept} bytes")
    b = th.Peer("B again", ns.b, argv, b.home, deadline)
    peers.append(b)
    ready_b = b.event("ready")
    th.reply(a.command("disconnect all"), "disconnected")
    pair(a, b, ready_a, ready_b)
    before = link_stats(ns.a, ns.veth_a)
    b.command("get share/third.bin")
    done = b.event("downloaded", name="third.bin", timeout=120)
    th.check(done["state"] == "done", f"third.bin after B's restart: {done}")
    th.check(th.digest(done["file"]) == th.digest(os.path.join(share, "third.bin")), "third.bin differs")
    th.check(not os.path.exists(part) and description_of(part) == {}, "the part file or its description is left")
    sent = payload_sent(before, link_stats(ns.a, ns.veth_a))
    th.check(sent < SIZE - kept + (1 << 20), f"the new download sent {sent} bytes with {kept} kept")
    print(f"restarted downloader: {kept / (1 << 20):.1f} MiB kept, the new download sent "
          f"{sent / (1 << 20):.1f} MiB", flush=True)

    # An upload whose link stays down past the idle limit: B shows the pause before it tries
    # again, sends the file again whole once the link is back, and A holds it once.
    th.run("tc", "-n", ns.b, "qdisc", "add", "dev", ns.veth_b, "root", "tbf", "rate", RATE, "burst", "256kb",
           "latency", "200ms")
    local = os.path.join(b.home, "up.bin")
    with open(local, "wb") as f:
        for _ in range(UPLOAD_SIZE >> 20):
            f.write(os.urandom(1 << 20))
    queued = th.reply(b.command(f'put "{local}" share'), "queued")
    upload_row(b, queued["id"], lambda r: r["state"] == "running" and r["progress"] >= 20, 30, deadline)
    th.run("ip", "-n", ns.a, "link", "set", ns.veth_a, "down")
    try:
        pausing = upload_row(b, queued["id"], lambda r: "retryIn" in r, 60, deadline)
    finally:
        th.run("ip", "-n", ns.a, "link", "set", ns.veth_a, "up")
    th.check(pausing["state"] == "running" and pausing["retryIn"] >= 1, f"the paused upload {pausing}")
    uploaded = b.event("uploaded", id=queued["id"], timeout=120)
    th.check(uploaded["ok"] and uploaded["state"] == "done", f"after the link came back: {uploaded}")
    th.check(sorted(n for n in os.listdir(share) if n.startswith("up")) == ["up.bin"],
             f"A holds {sorted(os.listdir(share))}")
    th.check(th.digest(os.path.join(share, "up.bin")) == th.digest(local), "up.bin differs")
    print(f"dropped link under an upload: retried after a pause of {pausing['retryIn']} s, stored once", flush=True)
    th.run("tc", "-n", ns.b, "qdisc", "del", "dev", ns.veth_b, "root")
    th.run("tc", "-n", ns.a, "qdisc", "del", "dev", ns.veth_a, "root")

    # Whole folders both ways.
    make_tree(os.path.join(share, "tree"))
    queued = th.reply(b.command("get -r share/tree"), "queued")
    th.check(queued["files"] == 4, f"get -r queued {queued}")
    files = [b.event("downloaded", timeout=60) for _ in range(4)]
    th.check(all(f["state"] == "done" for f in files), f"folder downloads {files}")
    data = os.path.dirname(done["file"])
    th.check(tree_of(os.path.join(data, "tree")) == tree_of(os.path.join(share, "tree")), "downloaded tree differs")

    local = os.path.join(b.home, "up tree")
    make_tree(local)
    queued = th.reply(b.command(f'put -r "{local}" share'), "queued")
    th.check(queued["files"] == 4, f"put -r queued {queued}")
    ups = [b.event("uploaded", timeout=60) for _ in range(4)]
    th.check(all(u["ok"] for u in ups), f"folder uploads {ups}")
    th.check(tree_of(os.path.join(share, "up tree")) == tree_of(local), "uploaded tree differs")


def main():
    return th.run_shaped_pair("resume_folders.py", "the resume and folder test", scenario, TOTAL_TIMEOUT,
                              "resume and folders: a dropped link, a restarted peer, get -r and put -r all passed")


if __name__ == "__main__":
    sys.exit(main())
