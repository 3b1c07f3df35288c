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

Then a stranger in S (.7) attacks fresh peers A and B, one row of ATTACKS at a time, each
judged by a figure it prints: a burst of queries, after which A must still answer and list;
forged names beyond the list's cap, while B must still get into A's list; a claim on every
name A picks, after which A keeps one and says so; and one-shot queries, whose direct answers
must stay within twice their size. The stranger is this file run with --stranger.

Discovery is on only for the processes started here, all inside these namespaces. Needs root;
without it the test says so and is skipped (exit 77).
"""

import json
import os
import select
import shutil
import socket
import struct
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing of ours lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_hosts import (SKIP, Failure, Peer, check, ip_to_int, namespaces_available, reply,  # noqa: E402
                       report, run)

ADDRESSES = {"A": "192.168.77.2", "B": "192.168.77.3", "C": "192.168.77.4", "Z": "192.168.77.5",
             "D": "192.168.77.6", "S": "192.168.77.7"}
NAMES = {"A": "Alpha", "B": "Beta", "C": "Gamma"}
SEEN_WITHIN = 10.0  # seconds for an announcement or a goodbye to reach every list
TOTAL_TIMEOUT = 260.0
MDNS = ("224.0.0.251", 5353)
SERVICE = "_vantrel._tcp.local"
PTR, TXT, SRV, A_RECORD, ANY = 12, 16, 33, 1, 255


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


# --- The stranger (run inside S with --stranger) -----------------------------------------

def wire_name(name):
    return b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"


def query_packet(ident, name, qtype):
    return struct.pack(">6H", ident, 0, 1, 0, 0, 0) + wire_name(name) + struct.pack(">2H", qtype, 1)


def read_name(packet, pos):
    """The dotted name at pos and where the bytes after it start; follows pointers."""
    labels, end = [], None
    for _ in range(128):
        length = packet[pos]
        if length == 0:
            return ".".join(labels), (end if end is not None else pos + 1)
        if length & 0xC0 == 0xC0:
            end = pos + 2 if end is None else end
            pos = ((length & 0x3F) << 8) | packet[pos + 1]
            continue
        labels.append(packet[pos + 1:pos + 1 + length].decode(errors="replace"))
        pos += 1 + length
    raise ValueError("pointer loop")


def parse(packet):
    """(flags, questions [(name, type)], records [(name, type)]) of a DNS packet."""
    _, flags, qd, an, ns, ar = struct.unpack(">6H", packet[:12])
    pos, questions, records = 12, [], []
    for _ in range(qd):
        name, pos = read_name(packet, pos)
        questions.append((name, struct.unpack(">H", packet[pos:pos + 2])[0]))
        pos += 4
    for _ in range(an + ns + ar):
        name, pos = read_name(packet, pos)
        rtype, _, _, length = struct.unpack(">HHIH", packet[pos:pos + 10])
        records.append((name, rtype))
        pos += 10 + length
    return flags, questions, records


def mdns_socket(own):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own))
    s.bind(("", 5353))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(MDNS[0]) + socket.inet_aton(own))
    return s


def say(**event):
    print(json.dumps(event), flush=True)


def stranger(own, attack, target, *args):
    if attack == "burst":
        # Queries at line rate from one port, then one more that must be answered.
        count, name = int(args[0]), args[1]
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((own, 0))
        for i in range(count):
            s.sendto(query_packet(i, SERVICE, PTR), (target, 5353))
        time.sleep(1.5)  # past the second in which direct answers were spent on the burst
        while select.select([s], [], [], 0)[0]:
            s.recv(9000)
        s.sendto(query_packet(0x4242, name, TXT), (target, 5353))
        answered = False
        until = time.monotonic() + 3
        while not answered and select.select([s], [], [], max(0, until - time.monotonic()))[0]:
            answered = struct.unpack(">H", s.recv(9000)[:2])[0] == 0x4242
        say(event="burst", sent=count, answered=answered)
    elif attack == "forge":
        # Names that never resolve, 120 to a packet, new ones every 100 ms until stdin closes.
        s, n = mdns_socket(own), 0
        os.set_blocking(sys.stdin.fileno(), False)
        say(event="forging")
        while not select.select([sys.stdin], [], [], 0.1)[0]:
            answers = b""
            for _ in range(120):
                label = f"forged {n}".encode()
                # The owner name points at the first record's; the data at the same suffix.
                owner = wire_name(SERVICE) if not answers else b"\xc0\x0c"
                answers += owner + struct.pack(">HHIH", PTR, 1, 4500, len(label) + 3) + bytes([len(label)]) + label \
                    + b"\xc0\x0c"
                n += 1
            s.sendto(struct.pack(">6H", 0, 0x8400, 0, 120, 0, 0) + answers, MDNS)
        say(event="forged", names=n)
    elif attack == "claim":
        # Every name the target probes for or announces is claimed at once, for another host.
        s, claimed = mdns_socket(own), []
        os.set_blocking(sys.stdin.fileno(), False)
        say(event="claiming")
        while True:
            ready = select.select([s, sys.stdin], [], [], 1)[0]
            if sys.stdin in ready:
                break
            if s not in ready:
                continue
            packet, (sender, _) = s.recvfrom(9000)
            if sender != target:
                continue
            try:
                flags, questions, records = parse(packet)
            except (ValueError, IndexError, struct.error):
                continue
            names = [n for n, t in questions if t == ANY] if not flags & 0x8000 else [n for n, t in records if t == SRV]
            for name in names:
                if not name.lower().endswith("." + SERVICE):
                    continue
                if name not in claimed:
                    claimed.append(name)
                host = wire_name("mallory.local")
                srv = wire_name(name) + struct.pack(">HHIH", SRV, 0x8001, 120, 6 + len(host)) \
                    + struct.pack(">3H", 0, 0, 1) + host
                s.sendto(struct.pack(">6H", 0, 0x8400, 0, 1, 0, 0) + srv, MDNS)
        say(event="claimed", names=claimed)
    elif attack == "legacy":
        # One-shot queries from a port other than 5353, as a plain resolver sends them.
        name, host = args
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((own, 0))
        rows = []
        for ident, (kind, qname, qtype) in enumerate(
                [("PTR", SERVICE, PTR), ("SRV", name, SRV), ("TXT", name, TXT), ("A", host, A_RECORD),
                 ("ANY", name, ANY)], start=1):
            query = query_packet(ident, qname, qtype)
            s.sendto(query, (target, 5353))
            answer = 0
            until = time.monotonic() + 1
            while select.select([s], [], [], max(0, until - time.monotonic()))[0]:
                packet = s.recv(9000)
                if struct.unpack(">H", packet[:2])[0] == ident:
                    answer = len(packet)
                    break
            rows.append({"kind": kind, "query": len(query), "answer": answer})
        say(event="legacy", rows=rows)


# --- Attacks by the stranger on A ----------------------------------------------------------

def queued_bytes(namespace):
    """Bytes waiting in the receive queues of the mDNS port in a namespace."""
    total = 0
    for line in run("ip", "netns", "exec", namespace, "cat", "/proc/net/udp").stdout.splitlines()[1:]:
        fields = line.split()
        if fields[1].endswith(":14E9"):
            total += int(fields[4].split(":")[1], 16)
    return total


def attack_burst(a, b, stranger_in, namespaces):
    # Several hundred datagrams left the old reader deaf with the rest of them queued.
    s = stranger_in(["burst", ADDRESSES["A"], "600", announced_as(a) + "." + SERVICE])
    burst = s.event("burst", timeout=20)
    left = queued_bytes(namespaces["A"])
    check(burst["answered"], f"A did not answer after a burst of 600 queries ({left} bytes left queued)")
    check(left == 0, f"{left} bytes left in A's mDNS queue after the burst")
    b.command("set name Beta again")
    listed(a, lambda d: "Beta again" in names(d), "A taking announcements after the burst")
    b.command("set name Beta")
    return f"600 queries: answered, {left} bytes left queued"


def attack_forged(a, b, stranger_in, namespaces):
    # A full list of names that never resolve, refilled ten times a second: B, visible again
    # in the middle of it, must get in.
    b.command("set visible off")
    listed(a, lambda d: "Beta" not in names(d), "Beta gone from A's list")
    s = stranger_in(["forge", ADDRESSES["A"]])
    s.event("forging")
    time.sleep(2)
    b.command("set visible on")
    devices = listed(a, lambda d: "Beta" in names(d), "Beta in A's list amid forged names")
    s.close_input()
    forged = s.event("forged")["names"]
    check(len(devices) <= 256, f"A lists {len(devices)} devices")
    check(not any(d["name"].startswith("forged") for d in devices), "A lists a forged name")
    return f"{forged} forged names: Beta listed"


def attack_claims(a, b, stranger_in, namespaces):
    # Every name A probes for or announces is claimed by another host, for twelve seconds.
    s = stranger_in(["claim", ADDRESSES["A"]])
    s.event("claiming")
    a.command("set name Storm")
    time.sleep(12)
    s.close_input()
    claimed = s.event("claimed")["names"]
    kept = announced_as(a)
    tried = [n.rsplit("." + SERVICE, 1)[0] for n in claimed]
    tried = tried[tried.index("Storm"):] if "Storm" in tried else tried  # its goodbye to the old name is claimed too
    check(tried[:1] == ["Storm"] and len(tried) <= 5, f"A renamed {len(tried) - 1} times under claims: {tried}")
    check(kept == tried[-1], f"A announces {kept!r}, not the last name it tried ({tried[-1]!r})")
    with open(a.stderr.name, errors="replace") as f:
        check(f"keeping the name {kept}" in f.read(), "A did not log that it keeps its name")
    return f"{len(tried) - 1} renames in 12 s, kept {kept!r}"


def attack_legacy(a, b, stranger_in, namespaces):
    s = stranger_in(["legacy", ADDRESSES["A"], announced_as(a) + "." + SERVICE, "vantrel-192-168-77-2.local"])
    rows = s.event("legacy")["rows"]
    worst = max(r["answer"] / r["query"] for r in rows)
    check(worst <= 2.0, f"a direct answer {worst:.1f} times its query: {rows}")
    for r in rows:
        check((r["answer"] > 0) == (r["kind"] != "ANY"), f"direct answers {rows}")
    return f"largest direct answer {worst:.2f} times its query"


ATTACKS = [
    ("a burst of queries, then a query", attack_burst),
    ("forged names beyond the cap, then a real device", attack_forged),
    ("a claim on every name", attack_claims),
    ("one-shot queries", attack_legacy),
]


def attacks(a, b, stranger_in, namespaces):
    for label, p in (("A", a), ("B", b)):
        p.event("ready")
        p.command("set name " + NAMES[label])
    listed(a, lambda d: names(d) == ["Beta"], "Beta in A's list before the attacks")
    for what, attack in ATTACKS:
        print(f"nearby: {what}: {attack(a, b, stranger_in, namespaces)}", flush=True)
    for p in (a, b):
        p.close_input()
        p.event("bye")


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--stranger":
        stranger(*sys.argv[2:])
        return 0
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

                fresh = {}
                for label in ("A", "B"):
                    fresh[label] = Peer(label + "'", bridge.namespaces[label], [cli, "--json"],
                                        os.path.join(work, label + "2"), deadline)
                    started.append(fresh[label])

                def stranger_in(args):
                    s = Peer("S", bridge.namespaces["S"], ["/usr/bin/python3", os.path.abspath(__file__),
                                                          "--stranger", ADDRESSES["S"], *args],
                             os.path.join(work, "S" + str(len(started))), deadline)
                    started.append(s)
                    return s

                attacks(fresh["A"], fresh["B"], stranger_in, bridge.namespaces)
            except Exception as e:
                report(e, started)
                return 1
            finally:
                for p in started:
                    p.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("nearby: three peers see each other, a leaver disappears, pair N pairs; zeroconf sees us and we see it;"
          " a stranger's bursts, forged names, claims and one-shot queries leave discovery working")
    return 0


if __name__ == "__main__":
    sys.exit(main())
