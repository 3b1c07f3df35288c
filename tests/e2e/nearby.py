#!/usr/bin/python3
"""Nearby devices: three terminal peers and a foreign DNS-SD implementation on one bridge.

    nearby.py PATH_TO_VANTREL_CLI [PATH_TO_APP_DRIVER]

Five namespaces (A .2, B .3, C .4, Z .5, D .6 on 192.168.77.0/24) each join by a veth pair a
bridge in a sixth; D runs with --no-nearby and must stay out of every list. A, B and C start with the same display name and must announce three different
instance names; renamed, each lists the other two within seconds; C quits and leaves both
lists; A pairs with B by its number in the list and B's verification code; B, no longer
visible, leaves A's list but still lists A. Then
python3-zeroconf in Z resolves A's and B's TXT records, and its own service of our type
appears in A's list, and leaves it when Z withdraws it. With the app driver, the whole app
started in C's place appears in A's list from its landing screen, pairs with A by choosing it
from its own list and typing only A's verification code, and leaves A's list when closed.

Discovery is on only for the processes started here, all inside these namespaces. Needs root;
without it the test says so and is skipped (exit 77).
"""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_hosts import (SKIP, Failure, Peer, check, ip_to_int, namespaces_available, reply,  # noqa: E402
                       report, run)

ADDRESSES = {"A": "192.168.77.2", "B": "192.168.77.3", "C": "192.168.77.4", "Z": "192.168.77.5",
             "D": "192.168.77.6"}
NAMES = {"A": "Alpha", "B": "Beta", "C": "Gamma"}
SEEN_WITHIN = 10.0  # seconds for an announcement or a goodbye to reach every list
TOTAL_TIMEOUT = 200.0


class Bridge:
    """One namespace per host, each joined by a veth pair to a bridge in a hub namespace;
    named after this process, removed again on exit."""

    def __init__(self, labels):
        tag = str(os.getpid())
        self.hub = f"vtn{tag}hub"
        self.namespaces = {label: f"vtn{tag}{label}" for label in labels}

    def __enter__(self):
        tag = str(os.getpid())
        try:
            run("ip", "netns", "add", self.hub)
            # Without IGMP snooping, as a home switch: every multicast packet reaches every port.
            run("ip", "-n", self.hub, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
            run("ip", "-n", self.hub, "link", "set", "br0", "up")
            for label, ns in self.namespaces.items():
                host_end, hub_end = f"vn{tag}{label}"[-15:], f"vh{tag}{label}"[-15:]
                run("ip", "netns", "add", ns)
                run("ip", "link", "add", host_end, "type", "veth", "peer", "name", hub_end)
                run("ip", "link", "set", host_end, "netns", ns)
                run("ip", "link", "set", hub_end, "netns", self.hub)
                run("ip", "-n", self.hub, "link", "set", hub_end, "master", "br0")
                run("ip", "-n", self.hub, "link", "set", hub_end, "up")
                run("ip", "-n", ns, "addr", "add", ADDRESSES[label] + "/24", "dev", host_end)
                run("ip", "-n", ns, "link", "set", host_end, "up")
                run("ip", "-n", ns, "link", "set", "lo", "up")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for ns in list(self.namespaces.values()) + [self.hub]:
            run("ip", "netns", "del", ns, check=False)


def listed(peer, predicate, what, timeout=SEEN_WITHIN):
    """The first live list of `peer`, from now on, that satisfies predicate; the commands'
    own "nearby" replies count too."""
    start = len(peer.events)
    i = peer.expect(what, lambda e: e["event"] == "nearby" and predicate(e["devices"]), timeout, start)
    return peer.events[i]["devices"]


def names(devices):
    return sorted(d["name"] for d in devices)


def announced_as(peer, timeout=15.0):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        name = reply(peer.command("nearby"), "nearby")["announcedAs"]
        if name:
            return name
        time.sleep(0.5)
    raise Failure(f"{peer.label} did not announce itself within {timeout:.0f} s")


def scenario(peers, quiet, start_zeroconf, start_app):
    a, b, c = peers["A"], peers["B"], peers["C"]
    # D runs with --no-nearby: it neither looks nor is seen.
    quiet.event("ready")
    check(not reply(quiet.command("nearby"), "nearby")["running"], "D looks for nearby devices despite --no-nearby")
    for label, p in peers.items():
        ready = p.event("ready")
        check(ready["address"] == ADDRESSES[label], f"{label} serves on {ready['address']}")

    # Same system name on all three (one host name for every namespace): three instance names.
    instances = {announced_as(p) for p in (a, b, c)}
    check(len(instances) == 3, f"instance names not made unique: {instances}")

    for label, p in peers.items():
        p.command("set name " + NAMES[label])
    for label, p in peers.items():
        others = sorted(NAMES[o] for o in peers if o != label)
        devices = listed(p, lambda d, others=others: names(d) == others, f"{others} listed")
        for d in devices:
            other = next(o for o, n in NAMES.items() if n == d["name"])
            check(d["address"] == ADDRESSES[other] and d["code"] == str(ip_to_int(ADDRESSES[other]))
                  and d["system"] == "Linux", f"{label} lists {d}")

    # C quits: its goodbye takes it off both lists.
    c.close_input()
    c.event("bye")
    listed(a, lambda d: names(d) == ["Beta"], "Gamma gone from A's list")
    listed(b, lambda d: names(d) == ["Alpha"], "Gamma gone from B's list")
    check(c.process.wait(timeout=10) == 0, f"C exited with {c.process.returncode}")

    # A pairs with B by its number in the list, and the verification code B shows.
    shown = reply(a.command("nearby"), "nearby")["devices"]
    number = [d["name"] for d in shown].index("Beta") + 1
    paired = reply(a.command(f"pair {number}"), "paired")
    check(paired["ipAddress"] == ADDRESSES["B"], f"pair {number} answered by {paired}")
    code = b.event("verification")["code"]
    reply(a.command("verify " + code), "connected")
    b.event("joined", ipAddress=ADDRESSES["A"])
    check("no nearby device 9" in reply(a.command("pair 9"), "error")["message"], "pair past the list")

    # Not visible: B leaves A's list at once, and still lists A itself.
    b.command("set visible off")
    listed(a, lambda d: "Beta" not in names(d), "Beta gone from A's list once not visible")
    check(names(reply(b.command("nearby"), "nearby")["devices"]) == ["Alpha"], "B stopped browsing")
    b.command("set visible on")
    listed(a, lambda d: "Beta" in names(d), "Beta back in A's list")

    # The foreign implementation resolves our TXT records, and we list its service.
    z = start_zeroconf()
    z.event("registered", timeout=30)
    for label in ("A", "B"):
        found = z.events[z.expect(f"{NAMES[label]} resolved",
                                  lambda e, n=NAMES[label]: e["event"] == "found" and e["txt"].get("name") == n, 30)]
        check(found["txt"] == {"name": NAMES[label], "os": "Linux", "v": "1"}, f"TXT seen by zeroconf: {found}")
        check(found["addresses"] == [ADDRESSES[label]] and found["port"] == 5051, f"zeroconf resolved {found}")
    zed = listed(a, lambda d: "Zed" in names(d), "Zed in A's list")
    zed = next(d for d in zed if d["name"] == "Zed")
    check(zed["address"] == ADDRESSES["Z"] and zed["system"] == "Python", f"A lists {zed}")
    z.close_input()
    z.event("bye", timeout=30)
    listed(a, lambda d: "Zed" not in names(d), "Zed gone from A's list")

    # The whole app, started in C's namespace, announces itself from its landing screen and
    # says goodbye when its window closes.
    if start_app:
        app = start_app()
        app.event("ready", timeout=60)
        listed(a, lambda d: ADDRESSES["C"] in [x["address"] for x in d], "the app in A's list", timeout=20)
        # Its landing screen lists A and B; choosing A sends A's code at once, so the user
        # types only the verification code A shows.
        app.command("wait nearbyList count 2")
        rows = {reply(app.command(f"text nearbyRow{i}"), "text")["text"]: i for i in range(2)}
        check(sorted(rows) == ["Alpha", "Beta"], f"the app lists {sorted(rows)}")
        app.command(f"click nearbyRow{rows['Alpha']}")
        code = a.event("verification")["code"]
        app.command("wait peerName text Alpha")
        app.command("type codeField " + code)
        app.command("key Return")
        app.command("wait-screen HomeScreen")
        a.event("joined", ipAddress=ADDRESSES["C"])
        errors = [e for e in app.events if e["event"] == "error"]
        check(not errors, f"the app driver's errors: {errors}")
        app.command("quit")
        listed(a, lambda d: ADDRESSES["C"] not in [x["address"] for x in d], "the app gone from A's list")

    for p in (a, b):
        seen = {d["address"] for e in p.events if e["event"] == "nearby" for d in e["devices"]}
        check(ADDRESSES["D"] not in seen, f"{p.label} listed D, which runs with --no-nearby")
    for p in (a, b, quiet):
        p.close_input()
        p.event("bye")
        # A's "pair 9" failed, and its commands came from a pipe: a script learns it.
        expected = 1 if p is a else 0
        check(p.process.wait(timeout=10) == expected, f"{p.label} exited with {p.process.returncode}")


def main():
    if len(sys.argv) not in (2, 3):
        print("usage: nearby.py PATH_TO_VANTREL_CLI [PATH_TO_APP_DRIVER]", file=sys.stderr)
        return 2
    if not namespaces_available():
        print("SKIP: the nearby-devices test needs root for network namespaces (ip netns)")
        return SKIP
    cli = os.path.abspath(sys.argv[1])
    driver = os.path.abspath(sys.argv[2]) if len(sys.argv) == 3 else None
    zeroconf_peer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zeroconf_peer.py")
    # Only the processes started below see this, and every one runs in a namespace of ours.
    os.environ["VANTREL_NEARBY"] = "on"
    work = tempfile.mkdtemp(prefix="vantrel-nearby-")
    deadline = time.monotonic() + TOTAL_TIMEOUT
    started = []
    try:
        with Bridge(ADDRESSES.keys()) as bridge:
            try:
                peers = {}
                for label in ("A", "B", "C"):
                    peers[label] = Peer(label, bridge.namespaces[label], [cli, "--json"],
                                        os.path.join(work, label), deadline)
                    started.append(peers[label])

                quiet = Peer("D", bridge.namespaces["D"], [cli, "--json", "--no-nearby"], os.path.join(work, "D"),
                             deadline)
                started.append(quiet)

                def start_zeroconf():
                    z = Peer("Z", bridge.namespaces["Z"], ["/usr/bin/python3", zeroconf_peer, ADDRESSES["Z"]],
                             os.path.join(work, "Z"), deadline)
                    started.append(z)
                    return z

                def start_app():
                    app = Peer("app", bridge.namespaces["C"], [driver], os.path.join(work, "app"), deadline)
                    started.append(app)
                    return app

                scenario(peers, quiet, start_zeroconf, start_app if driver else None)
            except Exception as e:
                report(e, started)
                return 1
            finally:
                for p in started:
                    p.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("nearby: three peers see each other, a leaver disappears, pair N pairs; zeroconf sees us and we see it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
