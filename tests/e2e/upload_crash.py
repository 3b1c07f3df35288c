#!/usr/bin/python3
"""A receiver killed in the middle of an upload, between two real vantrel-cli processes in two
network namespaces.

    upload_crash.py PATH_TO_VANTREL_CLI

B sends A a 96 MiB file over their encrypted pairing on a shaped link (tc tbf), so it takes
seconds. Once A's hidden temporary of it holds 16 MiB, A is killed by its PID. The temporary is
still there; it is made 8 days old, A starts again, and the temporary is gone within seconds of
A being ready. B pairs again and sends the file again: it arrives whole, and neither A's disk
nor B's listing of A's share holds anything but the file.

Needs root for the namespaces and tc; without them the test says so and is skipped (exit 77).
"""

import glob
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import two_hosts as th  # noqa: E402

SIZE = 96 << 20
RATE = "200mbit"  # 96 MiB in about 4 s: long enough to kill A on the way
TOTAL_TIMEOUT = 200.0
EIGHT_DAYS = 8 * 24 * 3600


def pair(a, b, ready_a, ready_b):
    th.reply(b.command("pair " + ready_a["codeText"]), "paired")
    shown = a.event("verification")
    th.check(shown["name"] == ready_b["name"], f"A shows the code for {shown['name']}")
    th.reply(b.command("verify " + shown["code"]), "connected")
    a.event("joined", ipAddress=th.ADDRESS_B)


def temporaries(share):
    return glob.glob(os.path.join(share, ".big.bin.vantrel-part-*"))


def wait_until(what, condition, timeout, deadline):
    until = min(time.monotonic() + timeout, deadline)
    while time.monotonic() < until:
        if condition():
            return
        time.sleep(0.02)
    raise th.Failure(f"{what} within {timeout} s")


def scenario(ns, argv, work, deadline, peers):
    a = th.Peer("A", ns.a, argv, os.path.join(work, "a"), deadline)
    peers.append(a)
    b = th.Peer("B", ns.b, argv, os.path.join(work, "b"), deadline)
    peers.append(b)
    ready_a, ready_b = a.event("ready"), b.event("ready")
    pair(a, b, ready_a, ready_b)
    listed = th.reply(b.command("peers"), "peers")["peers"]
    th.check(listed and listed[0].get("encrypted"), f"the pairing is not encrypted: {listed}")
    share = os.path.join(a.home, "share")
    upload = os.path.join(b.home, "big.bin")
    with open(upload, "wb") as f:
        for _ in range(SIZE >> 20):
            f.write(os.urandom(1 << 20))
    th.run("tc", "-n", ns.b, "qdisc", "add", "dev", ns.veth_b, "root", "tbf", "rate", RATE, "burst", "256kb",
           "latency", "200ms")

    b.command(f'put "{upload}" share')
    wait_until("no temporary of 16 MiB on A",
               lambda: any(os.stat(t).st_blocks * 512 >= 16 << 20 for t in temporaries(share)), 60, deadline)
    os.kill(a.process.pid, signal.SIGKILL)
    a.process.wait(timeout=10)
    a.stderr.close()
    left = temporaries(share)
    th.check(len(left) == 1, f"A's share after the kill: {os.listdir(share)}")
    kept = os.stat(left[0]).st_blocks * 512
    old = time.time() - EIGHT_DAYS
    os.utime(left[0], (old, old))
    th.check(not os.path.exists(os.path.join(share, "big.bin")), "a cut upload took the file's name")

    a = th.Peer("A again", ns.a, argv, a.home, deadline)
    peers.append(a)
    ready_a = a.event("ready")
    wait_until("the leftover temporary was not removed", lambda: not temporaries(share), 10, deadline)
    print(f"killed receiver: {kept / (1 << 20):.1f} MiB left in a temporary, removed at the next start", flush=True)

    failed = b.event("uploaded", timeout=90)
    th.check(not failed["ok"], f"the cut upload reported {failed}")
    th.run("tc", "-n", ns.b, "qdisc", "del", "dev", ns.veth_b, "root")
    pair(a, b, ready_a, ready_b)
    b.command(f'put "{upload}" share')
    done = b.event("uploaded", timeout=90)
    th.check(done["ok"], f"the second upload reported {done}")
    th.check(th.digest(os.path.join(share, "big.bin")) == th.digest(upload), "the uploaded bytes differ")
    th.check(sorted(os.listdir(share)) == ["big.bin"], f"A's share holds {os.listdir(share)}")
    names = sorted(e["data"] for e in th.reply(b.command("ls share"), "listing")["entries"])
    th.check(names == ["share/big.bin"], f"B lists {names}")


def main():
    return th.run_shaped_pair("upload_crash.py", "the upload crash test", scenario, TOTAL_TIMEOUT,
                              "upload crash: the killed receiver's temporary stayed hidden, went at the next start, "
                              "and a retry arrived")


if __name__ == "__main__":
    sys.exit(main())
