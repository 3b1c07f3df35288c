#!/usr/bin/python3
"""Transfer benchmarks against reference tools, in one run so the figures compare.

    bench.py BUILD_DIR          (BENCH_CASES=wire,peer,app,pane,media,tls selects groups; all by default)

1. Our server against nginx, on loopback and across a veth pair between two network namespaces
   (MTU 1500, as on Ethernet and Wi-Fi; root only): curl downloading 1 GiB to /dev/null from ours
   and from nginx (sendfile on); 1 GiB uploaded by curl -F into ours and by curl -T into nginx's
   WebDAV; 1000 files of 10 KiB fetched by one keep-alive curl; a listing of a folder of 10 000
   entries against nginx's JSON autoindex; over the veth also a download on a link shaped with tc
   (300 Mbit/s, plus a delay where netem exists), where the link must be the limit. Each case
   alternates ours and the reference, RUNS times, and gives medians with min and max, the CPU
   seconds per GiB of the server and of curl, the event-loop probe (a small request every 100 ms
   during the transfer: p50, p99, max) and the server's peak RSS.
2. Between two vantrel-cli peers in two network namespaces joined by a veth pair (root only):
   download and upload 1 GiB, and 1000 files of 10 KiB queued for download, against curl with
   nginx over the same link (downloads to disk and to /dev/null, uploads into WebDAV). The
   serving peer A speaks plain HTTP (its TLS port is taken, so it offers nothing), as in every
   earlier run; a third peer E beside it pairs with B over TLS, and downloads and uploads of
   1 GiB between B and E alternate with the same between B and A: the cost of encryption, with
   the CPU seconds per GiB of the serving and the fetching peer, both ways.
3. First frame of a video: time from the request to play to the first decoded frame of a
   1 GiB video (Motion JPEG, its index at the end as cameras write it) streamed from our
   server, and the bytes fetched before that frame, against the same file played locally.
   Also `get -r` of a folder of 1000 files of 10 KiB in 10 sub-folders, against one keep-alive
   curl storing the same files from nginx.
4. The app's file pane opening a folder of 10 000 entries against one of 100 (our server on
   loopback, the app offscreen): the time from the request to the tiles drawn, the frames of
   scrolling to the end and selecting every file, and the app's peak RSS.
5. The app (offscreen, through the e2e driver) uploading 1 GiB through its queue with the upload
   dialog open and its rows moving, to a terminal peer across a veth pair (MTU 1500) and a bridge,
   against a terminal peer (`put`) in a third namespace on the same bridge uploading the same to the
   same receiver: the time from the drop to the record done, and the app's peak RSS.
6. The encrypted transport (group tls; root only), between vantrel-cli peers in two namespaces
   joined by a veth pair (MTU 1500): B fetches from and sends to E, paired over TLS, and A beside
   E, plain (its TLS port is held); each transfer is one file over one connection (the most TLS
   connections E holds at once during each is printed). Every row: ours, the reference, the
   ratio, the target with each check met or missed, the CPU seconds per GiB of both sides and
   the peak RSS (VmHWM) of both terminal peers, each to stay under 48 MiB.
   a. 1 GiB down and up, encrypted against the same in clear: encrypted at least 1.0 GB/s, and
      on each side at most 0.6 CPU s/GiB more than in clear.
   b. The same encrypted runs against scp and sftp of the same file (an sshd started here in
      A's namespace with a host key and an authorized key of its own; Debian's defaults
      otherwise, so the ciphers users get): at least 3 times their rate, at most half their CPU
      per GiB on each side (sshd with the sessions it forks; scp or sftp with its ssh).
   c. The link shaped to 1 Gbit/s (tc tbf on both ends): encrypted down and up at least 0.97 of
      the same in clear.
   d. The event-loop probe against E (its plain port, which refuses B in clear at once) during
      the encrypted downloads, against nginx's during curl's 1 GiB download from it (to disk, as
      ours): our p99 at most twice nginx's.
   e. A seek to the middle of a 1 GiB video of E's (as in 3), played through the URL peerFileUrl
      gives for a pinned peer (bench/media_peer.cpp: the core library with B's key pair, pairing
      nothing, E's certificate pinned), against the same seek in the local file: the time from
      the seek to the first frame there, within 2 times.
   Per run the downloads (encrypted, plain, nginx, scp, sftp) and then the uploads (encrypted,
   plain, scp, sftp) each go once, starting one further along each run; written pages are
   synced before each transfer.

Prints a table and writes it to bench/last-run.md (BENCH_OUT=FILE instead). All traffic stays on
loopback or inside the namespaces made here; every process started here is stopped by its PID
and every namespace removed before exit. The exit status says whether every case could be
measured, never whether a target was met.
"""

import datetime
import http.client
import json
import os
import pwd
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

GIB = 1 << 30
SMALL_COUNT = 1000
SMALL_SIZE = 10 << 10
RUNS = int(os.environ.get("BENCH_RUNS", "5"))  # medians of this many alternating runs (single runs vary by 10 %)
OUR_ADDRESS = "127.0.0.50"
NGINX_ADDRESS = "127.0.0.51"
NGINX_PORT = 8080
PORT = 5051
MEDIA_ADDRESS = "127.0.0.54"  # our server for the first-frame case
PROXY_ADDRESS = "127.0.0.55"  # the byte-counting relay in front of it
WIRE_SERVER = "192.168.81.1"  # our server and nginx, in the server's namespace
WIRE_CLIENT = "192.168.81.2"  # curl and the probe, in the client's namespace
LISTING_COUNT = 10000
SHAPED_SIZE = 128 << 20  # bytes fetched per run on the shaped link (about 3.6 s at 300 Mbit/s)
PROBE_INTERVAL = 0.1
PEER_A = "192.168.78.2"
PEER_B = "192.168.78.3"
PEER_E = "192.168.78.4"  # beside A in its namespace: the peer B pairs with over TLS
SECURE_PORT = 5052  # our peers' TLS port; held on A's address so that A stays plain
TREE_FOLDERS = 10  # the sub-folders the small files are spread over for get -r
APP_ADDRESS = "192.168.85.2"  # the app
APP_SENDER = "192.168.85.4"  # the terminal peer that uploads the same, the reference
APP_RECEIVER = "192.168.85.3"  # the terminal peer both upload to, behind a bridge
STEP_TIMEOUT = 300.0  # the longest any one transfer may take before the run is abandoned
TLS_A = "192.168.79.2"  # the encrypted transport's cases: the plain peer, sshd and nginx
TLS_E = "192.168.79.4"  # beside A: the peer paired over TLS
TLS_B = "192.168.79.3"  # across the veth: the peer that fetches and sends
SSH_PORT = 2222  # the sshd started for the scp and sftp references
TLS_SHAPED_RATE, TLS_SHAPED_LABEL = "1gbit", "1 Gbit/s"  # a wired gigabit LAN, the fastest link most users have
TLS_RATE_TARGET = 1000.0  # MB/s an encrypted transfer must reach on the bare veth
TLS_CPU_MARGIN = 0.6  # CPU s/GiB encryption may add on each side over the same in clear
TLS_PEAK_CAP_KIB = 48 * 1024  # the bound on each terminal peer's peak RSS

children = []  # (label, Popen) of every process started here, stopped at exit
namespaces = []
made_dirs = []  # folders made outside the work folder (sshd's), removed at exit when empty
failed = []  # cases that could not be measured: the run did not complete


def log(text):
    print(text, flush=True)


def run(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def start(label, args, **kw):
    process = subprocess.Popen(args, **kw)
    children.append((label, process))
    return process


def stop(process, timeout=10):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=timeout)


def cleanup():
    for _, process in reversed(children):
        stop(process)
    children.clear()
    for ns in namespaces:
        run("ip", "netns", "del", ns, check=False)
    namespaces.clear()
    for folder in reversed(made_dirs):
        try:
            os.rmdir(folder)
        except OSError:
            pass
    made_dirs.clear()


def wait_port(address, port, timeout=10.0, netns=None):
    """Until something accepts on address:port (checked with curl, bounded in time)."""
    deadline = time.monotonic() + timeout
    prefix = ["ip", "netns", "exec", netns] if netns else []
    while time.monotonic() < deadline:
        r = subprocess.run(prefix + ["curl", "-s", "-o", "/dev/null", "--max-time", "1",
                                     f"http://{address}:{port}/"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        if r.returncode != 7:  # 7: could not connect
            return
        time.sleep(0.1)
    raise RuntimeError(f"nothing listens on {address}:{port}")


def curl(args, netns=None):
    """Runs curl once and returns (seconds, bytes moved)."""
    prefix = ["ip", "netns", "exec", netns] if netns else []
    r = run(*(prefix + ["curl", "-s", "-S", "--fail", "-w", "%{time_total} %{size_download} %{size_upload}"] + args))
    total, down, up = r.stdout.split()[-3:]
    return float(total), max(int(float(down)), int(float(up)))


def mbps(nbytes, seconds):
    return nbytes / 1e6 / seconds if seconds > 0 else 0.0


def peak_kib_from_time(path):
    try:
        with open(path) as f:
            for line in f:
                if "Maximum resident set size" in line:
                    return int(line.split(":")[1])
    except OSError:
        pass
    return 0


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    # Writing 5 resets the process's peak RSS, so each case reports its own peak.
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


results = []  # the cases that report() prints: (case, ours, reference, unit, ratio, target, peak)
table = []  # the rows of table_row()


def report(case, ours, reference, unit, target, peak_kib, higher_is_better=True):
    ratio = (ours / reference if higher_is_better else reference / ours) if ours and reference else 0.0
    results.append((case, ours, reference, unit, ratio, target, peak_kib))
    verdict = "meets" if ratio >= target else "BELOW"
    log(f"  {case:<40} ours {ours:9.1f} {unit:<5} reference {reference:9.1f} {unit:<5} ratio {ratio:5.2f} "
        f"(target >= {target:.2f}: {verdict})  peak RSS {peak_kib / 1024:6.1f} MiB "
        f"(target < 64: {'meets' if peak_kib < 64 * 1024 else 'ABOVE'})")


def nginx_config(directory, listen, root):
    os.makedirs(os.path.join(directory, "body"), exist_ok=True)
    conf = os.path.join(directory, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
worker_processes 1;
error_log {directory}/error.log;
pid {directory}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_max_body_size 0;
    client_body_temp_path {root}/dav-tmp;
    proxy_temp_path {directory}/body;
    fastcgi_temp_path {directory}/body;
    uwsgi_temp_path {directory}/body;
    scgi_temp_path {directory}/body;
    default_type application/octet-stream;
    server {{
        listen {listen};
        root {root};
        location /dav/ {{
            dav_methods PUT;
            create_full_put_path on;
        }}
        location /folder10k/ {{
            autoindex on;
            autoindex_format json;
        }}
    }}
}}
""")
    # nginx's workers drop root for an unprivileged user: it must read the served files and
    # write the uploads.
    for sub in ("dav-tmp", "dav"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
        os.chmod(os.path.join(root, sub), 0o777)
    return conf


def start_nginx(label, directory, listen, root, netns=None):
    conf = nginx_config(directory, listen, root)
    prefix = ["ip", "netns", "exec", netns] if netns else []
    return start(label, prefix + ["nginx", "-p", directory, "-c", conf, "-g", "daemon off;"],
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_file(path, size):
    with open("/dev/urandom", "rb") as src, open(path, "wb") as dst:
        left = size
        while left:
            chunk = src.read(min(left, 8 << 20))
            dst.write(chunk)
            left -= len(chunk)


# --- 1: our server against nginx, on loopback and across a veth pair ------------------------

def child_pid(pid):
    """The first child of pid (the server under /usr/bin/time, nginx's worker), or pid itself."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            kids = f.read().split()
        return int(kids[0]) if kids else pid
    except OSError:
        return pid


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def hold_main(address, port):
    """bench.py --hold ADDRESS PORT: keeps the port bound (and listening, answering nobody)
    until standard input closes, so that a peer started on that address cannot open it."""
    holder = socket.socket()
    holder.bind((address, int(port)))
    holder.listen()
    print("holding", flush=True)
    sys.stdin.read()
    return 0


def probe_main(url, limit):
    """bench.py --probe URL SECONDS: a small GET every 100 ms, each on a new connection, until
    standard input closes or SECONDS pass; prints the latencies in ms as one JSON list."""
    host, _, rest = url.partition("//")[2].partition("/")
    address, _, port = host.partition(":")
    latencies = []
    deadline = time.monotonic() + float(limit)
    while time.monotonic() < deadline:
        started = time.monotonic()
        try:
            c = http.client.HTTPConnection(address, int(port), timeout=5)
            c.request("GET", "/" + rest)
            c.getresponse().read()
            c.close()
            latencies.append((time.monotonic() - started) * 1000)
        except OSError:
            latencies.append(5000.0)
        if select.select([sys.stdin], [], [], max(0.0, PROBE_INTERVAL - (time.monotonic() - started)))[0]:
            if not sys.stdin.read(1):
                break
    print(json.dumps(latencies), flush=True)
    return 0


class Probe:
    """The event-loop probe against one server while a transfer runs."""

    def __init__(self, url, netns):
        prefix = ["ip", "netns", "exec", netns] if netns else []
        self.process = start("probe", prefix + ["/usr/bin/python3", os.path.abspath(__file__), "--probe", url,
                                                str(int(STEP_TIMEOUT))],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def finish(self):
        out, _ = self.process.communicate(input="", timeout=30)
        return json.loads(out.strip() or "[]")


def percentile(values, p):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def spread(values):
    return statistics.median(values), min(values), max(values)


class Side:
    """One server (ours or nginx) under measurement: its PID for CPU and memory, its base URL."""

    def __init__(self, label, base, pid, probe_path):
        self.label, self.base, self.pid, self.probe_path = label, base, pid, probe_path
        self.figures, self.server_cpu, self.client_cpu, self.moved, self.probes, self.peak = [], 0.0, 0.0, 0, [], 0
        self.peaks = None  # (serving, fetching) peak RSS in KiB, where both ends are ours


def note_peaks(side, serving_kib, fetching_kib):
    """Both ends' peak RSS of one run into side.peaks (the largest per end) and side.peak."""
    before = side.peaks or (0, 0)
    side.peaks = (max(before[0], serving_kib), max(before[1], fetching_kib))
    side.peak = max(side.peaks)


def measured(side, netns, action):
    """Runs action() (returning (figure, bytes moved)) with the probe running and CPU counted."""
    if side.pid:
        reset_peak(side.pid)
    probe = Probe(side.base + side.probe_path, netns)
    time.sleep(0.25)  # the probe's first request is out before the transfer starts
    server_before, client_before = cpu_seconds(side.pid), children_cpu()
    figure, moved = action()
    side.server_cpu += cpu_seconds(side.pid) - server_before
    side.client_cpu += children_cpu() - client_before
    side.probes += probe.finish()
    side.figures.append(figure)
    side.moved += moved
    if side.pid:
        side.peak = max(side.peak, vm_hwm_kib(side.pid))


def alternate(ours, ref, netns, action_for):
    for _ in range(RUNS):
        for side in (ours, ref):
            measured(side, netns, action_for(side))


def per_gib(cpu, side):
    return cpu / (side.moved / GIB) if side.moved else 0.0


def probe_text(row, which):
    """p50 / p99 / max of ours (which 0) or the reference's (1), "-" for a side not probed."""
    if not row["probed_sides"][which]:
        return "-"
    return " / ".join(f"{v:.1f}" for v in row["probe"][3 * which:3 * which + 3])


def table_row(case, ours, ref, unit, target, checks=(), peak_cap_kib=None, probes=True):
    """Ratio: our median over the reference's, a rate (higher is better) or a time (lower is).
    checks: (what, met) pairs, printed after the target; peak_cap_kib: the bound on our peaks;
    probes False: no probe figures in this row (where they belong to another row's comparison)."""
    o, r = spread(ours.figures), spread(ref.figures)
    ratio = o[0] / r[0] if r[0] else 0.0
    row = {
        "case": case, "unit": unit, "ours": o, "ref": r, "ratio": ratio, "target": target,
        "cpu": (per_gib(ours.server_cpu, ours), per_gib(ref.server_cpu, ref),
                per_gib(ours.client_cpu, ours), per_gib(ref.client_cpu, ref)),
        "probe": tuple(percentile(side.probes, p) for side in (ours, ref) for p in (50, 99, 100)),
        "probed": probes and bool(ours.probes or ref.probes),
        "probed_sides": (probes and bool(ours.probes), probes and bool(ref.probes)),
        "peak": ours.peak,
        "peaks": ours.peaks,
        "peak_cap": peak_cap_kib,
    }
    if peak_cap_kib is not None:
        checks = list(checks) + [(f"peak < {peak_cap_kib // 1024} MiB", 0 < ours.peak < peak_cap_kib)]
    row["checks"] = [(what, met) for what, met in checks]
    table.append(row)
    log(f"  {case:<46} ours {o[0]:9.2f} [{o[1]:.2f}-{o[2]:.2f}] {unit:<4} ref {r[0]:9.2f} [{r[1]:.2f}-{r[2]:.2f}]"
        f"  ratio {ratio:5.2f} (target {target})  CPU s/GiB srv {row['cpu'][0]:.2f}/{row['cpu'][1]:.2f}"
        f" curl {row['cpu'][2]:.2f}/{row['cpu'][3]:.2f}"
        + (f"  probe p50/p99/max {probe_text(row, 0)} vs {probe_text(row, 1)} ms" if row["probed"] else "")
        + f"  peak {peak_text(row)}" + "".join(f"\n      {what}: {'meets' if met else 'MISSED'}" for what, met in row["checks"]))


def peak_text(row):
    if row.get("peaks"):
        return f"{row['peaks'][0] / 1024:.1f} / {row['peaks'][1] / 1024:.1f} MiB"
    return f"{row['peak'] / 1024:.1f} MiB"


def curl_times(args, netns):
    """One curl fetching several URLs over one connection: the seconds of each transfer."""
    prefix = ["ip", "netns", "exec", netns] if netns else []
    r = run(*(prefix + ["curl", "-s", "-S", "--fail", "-w", "%{time_total}\\n"] + args))
    return [float(t) for t in r.stdout.split()]


def wanted(case):
    """BENCH_ONLY=download,small,... limits the server, peer and tls cases to those named (all by
    default; tree is the peers' get -r, encrypted their 1 GiB over TLS against the same in clear,
    in the tls group also against scp, sftp and nginx's probe; shaped the link shaped with tc;
    seek the tls group's seek in a video)."""
    only = set(filter(None, os.environ.get("BENCH_ONLY", "").split(",")))
    return not only or case in only


def wire_cases(build, work, link):
    server_bin = os.path.join(build, "tests/integration/vantrel_test_server")
    if not os.access(server_bin, os.X_OK):
        log(f"  {link} cases skipped: {server_bin} is not built")
        return
    root = os.path.join(work, "srv")
    netns = None
    if link == "loopback":
        ours_at, nginx_at, client = OUR_ADDRESS, NGINX_ADDRESS, "127.0.0.1"
    else:
        if os.geteuid() != 0 or shutil.which("ip") is None or run("ip", "netns", "list", check=False).returncode:
            log("  veth cases skipped: they need root for network namespaces")
            return
        tag = str(os.getpid())
        ns_s, ns_c = f"vtw{tag}s", f"vtw{tag}c"
        veth_s, veth_c = f"vtwe{tag}s"[-15:], f"vtwe{tag}c"[-15:]
        for ns in (ns_s, ns_c):
            run("ip", "netns", "add", ns)
            namespaces.append(ns)
        run("ip", "link", "add", veth_s, "type", "veth", "peer", "name", veth_c)
        for ns, dev, address in ((ns_s, veth_s, WIRE_SERVER), (ns_c, veth_c, WIRE_CLIENT)):
            run("ip", "link", "set", dev, "netns", ns)
            run("ip", "-n", ns, "addr", "add", address + "/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "mtu", "1500", "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")
        ours_at = nginx_at = WIRE_SERVER
        client, netns = WIRE_CLIENT, ns_c
    in_server_ns = ["ip", "netns", "exec", ns_s] if netns else []
    time_report = os.path.join(work, f"server-time-{link}.txt")
    server = start("vantrel_test_server", in_server_ns + ["/usr/bin/time", "-v", "-o", time_report, server_bin,
                                                          ours_at, root, client],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ready = select.select([server.stdout], [], [], 10)[0]
    if not ready or b"ready" not in server.stdout.readline():
        raise RuntimeError("vantrel_test_server did not become ready")
    nginx = start_nginx("nginx", os.path.join(work, f"nginx-{link}"), f"{nginx_at}:{NGINX_PORT}", root,
                        ns_s if netns else None)
    wait_port(nginx_at, NGINX_PORT, netns=netns)
    time.sleep(0.3)  # the worker is forked
    ours_pid, nginx_pid = child_pid(server.pid), child_pid(nginx.pid)

    def sides():
        return (Side("ours", f"http://{ours_at}:{PORT}", ours_pid, "/probe.txt"),
                Side("nginx", f"http://{nginx_at}:{NGINX_PORT}", nginx_pid, "/probe.txt"))

    def fetch(url, expect, *extra):
        def action():
            t, n = curl(["-o", "/dev/null", *extra, url], netns)
            if n != expect:
                raise RuntimeError(f"{url} gave {n} bytes, not {expect}")
            return mbps(n, t), n
        return action

    if wanted("download"):
        ours, ref = sides()
        alternate(ours, ref, netns, lambda side: fetch(side.base + "/big.bin", GIB))
        table_row(f"{link}: download 1 GiB (curl to /dev/null)", ours, ref, "MB/s", ">= 0.95")

    big = os.path.join(root, "big.bin")
    counter = iter(range(1 << 30))

    def upload(side):
        i = next(counter)
        if side.label == "ours":
            name = f"up-ours-{i}.bin"
            stored = os.path.join(root, name)
            args = ["-o", "/dev/null", "-F", "path=", "-F", f"size={GIB}", "-F", f"name={name}",
                    "-F", f"file=@{big};filename={name};type=application/octet-stream",
                    side.base + "/.zephyrin/file_upload"]
        else:
            stored = os.path.join(root, "dav", f"up-ref-{i}.bin")
            args = ["-o", "/dev/null", "-T", big, side.base + f"/dav/up-ref-{i}.bin"]

        def action():
            t, _ = curl(args, netns)
            if os.path.getsize(stored) != GIB:
                raise RuntimeError(f"{side.label} stored a short upload")
            os.unlink(stored)
            return mbps(GIB, t), GIB
        return action

    if wanted("upload"):
        ours, ref = sides()
        alternate(ours, ref, netns, upload)
        table_row(f"{link}: upload 1 GiB (curl -F / curl -T DAV)", ours, ref, "MB/s", ">= 1.0")

    names = sorted(os.listdir(os.path.join(root, "many")))

    def small(side):
        config = os.path.join(work, f"curl-many-{side.label}.conf")
        with open(config, "w") as f:
            for n in names:
                f.write(f'url = "{side.base}/many/{n}"\noutput = "/dev/null"\n')

        def action():
            started = time.monotonic()
            run(*((["ip", "netns", "exec", netns] if netns else []) + ["curl", "-s", "-S", "--fail", "-K", config]))
            return time.monotonic() - started, len(names) * SMALL_SIZE
        return action

    if wanted("small"):
        ours, ref = sides()
        alternate(ours, ref, netns, small)
        table_row(f"{link}: {SMALL_COUNT} x 10 KiB (one keep-alive curl)", ours, ref, "s", "<= 1.3")

    def listing(side):
        url = side.base + ("/folder10k" if side.label == "ours" else "/folder10k/")

        def action():
            # Back to back for about two seconds, so the probe meets listings in the making.
            times = curl_times(["-o", "/dev/null", url] * 100, netns)
            return statistics.median(times) * 1000, 0
        return action

    if wanted("listing"):
        ours, ref = sides()
        alternate(ours, ref, netns, listing)
        table_row(f"{link}: listing of {LISTING_COUNT} entries (nginx autoindex json)", ours, ref, "ms", "<= 1.2")

    if netns and wanted("shaped"):
        shaping = ["tc", "qdisc", "add", "dev", veth_s]
        shaped = "300 Mbit/s, 5 ms"
        if subprocess.run(["ip", "netns", "exec", ns_s] + shaping + ["root", "handle", "1:", "netem", "delay", "5ms"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            parent = ["parent", "1:", "handle", "2:"]
        else:
            parent, shaped = ["root"], "300 Mbit/s, no added delay: netem is missing"
        if subprocess.run(["ip", "netns", "exec", ns_s] + shaping + parent + ["tbf", "rate", "300mbit", "burst", "256kb",
                                                                               "latency", "50ms"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            log("  shaped-link case skipped: tc cannot add a tbf qdisc here")
        else:
            ours, ref = sides()
            last = f"0-{SHAPED_SIZE - 1}"
            alternate(ours, ref, netns, lambda side: fetch(side.base + "/big.bin", SHAPED_SIZE, "-r", last))
            table_row(f"{link} shaped ({shaped}): 128 MiB range", ours, ref, "MB/s", ">= 0.97")

    server.stdin.close()  # the server leaves when its input ends; time then writes its report
    server.wait(timeout=30)
    stop(nginx)
    log(f"  {link}: our server's peak RSS over all its cases {peak_kib_from_time(time_report) / 1024:.1f} MiB")


def target_text(row):
    return "; ".join([row["target"]] + [f"{what}: {'meets' if met else 'MISSED'}" for what, met in row.get("checks", ())])


def write_table(build, path):
    commit = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "rev-parse", "--short", "HEAD"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.strip()
    lines = [f"# make bench, {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC", "",
             f"Build `{build}`, commit {commit or '?'}; medians of {RUNS} alternating runs [min-max]. "
             "Ratio: our median over the reference's (MB/s: higher is better; s and ms: lower is). CPU: seconds per GiB moved, "
             "server and curl, ours / reference. Probe: a small request every 100 ms during the case, "
             "p50 / p99 / max in ms, ours | reference. Peak: our server's RSS. Peer rows: CPU server is the "
             "serving peer against nginx, CPU curl the fetching peer against curl, peak the larger of the two peers' "
             "(where two are shown, the serving / the fetching peer's); "
             "app row: CPU "
             "server is the receiving terminal peer, CPU curl the app against the sending terminal peer, peak the "
             "app's. Rows of the encrypted transport (tls): CPU server is the serving (or receiving) side, CPU curl "
             "the fetching (or sending) side (for scp and sftp: sshd with its sessions / the client with its ssh), "
             "peak the serving / the fetching peer's (in the seek row E's / the media peer's); each check after the "
             "target says whether it was met.", "",
             "| case | ours | reference | ratio (target) | CPU server | CPU curl | probe ours | probe ref | peak |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in table:
        o, f, c = r["ours"], r["ref"], r["cpu"]
        cpu_server = f"{c[0]:.2f} / {c[1]:.2f}" if any(c) else "-"
        cpu_curl = f"{c[2]:.2f} / {c[3]:.2f}" if any(c) else "-"
        lines.append(f"| {r['case']} | {o[0]:.2f} [{o[1]:.2f}-{o[2]:.2f}] {r['unit']} | {f[0]:.2f} [{f[1]:.2f}-{f[2]:.2f}]"
                     f" {r['unit']} | {r['ratio']:.2f} ({target_text(r)}) | {cpu_server} | {cpu_curl}"
                     + f" | {probe_text(r, 0)} | {probe_text(r, 1)}" +
                     f" | {peak_text(r)} |")
    if results:
        lines += ["", "| other case | ours | reference | unit | ratio | target | peak |", "|---|---|---|---|---|---|---|"]
        for case, ours, reference, unit, ratio, target, peak in results:
            lines.append(f"| {case} | {ours:.2f} | {reference:.2f} | {unit} | {ratio:.2f} | {target:.2f} |"
                         f" {peak / 1024:.1f} MiB |")
    text = "\n".join(lines) + "\n"
    log("\n" + text)
    with open(path, "w") as f:
        f.write(text)


# --- 4: the file pane and a large folder -----------------------------------------------------

def pane_cases(build):
    tool = os.path.join(build, "tests", "qml", "vantrel_pane_bench")
    out = subprocess.run([tool], check=True, capture_output=True, text=True, timeout=STEP_TIMEOUT).stdout
    figures = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    opens = {}
    for f in figures:
        if f["figure"] == "open":
            opens.setdefault(f["entries"], []).append(f["value"])
    few, many = (statistics.median(opens[n]) for n in sorted(opens))
    log(f"  {'open a folder (100 / 10 000 entries)':<40} {few:7.0f} ms / {many:7.0f} ms  "
        f"(ratio {many / max(few, 1):.1f}, medians of {len(opens[min(opens)])})")
    for f in figures:
        if f["figure"] != "open":
            log(f"  {f['figure']:<40} {f['value']:7} {f['unit']}")


# --- 3: two peers in two namespaces ---------------------------------------------------------

class Cli:
    """A vantrel-cli --json (or another program speaking its JSON lines, such as the app's
    driver: argv) in a namespace, driven line by line. Each event carries "_at", the
    monotonic second it was read."""

    def __init__(self, label, netns, binary, home, argv=None, extra_env=None):
        for sub in (".config", ".local/share", "runtime"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        os.chmod(os.path.join(home, "runtime"), 0o700)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_RUNTIME_DIR=os.path.join(home, "runtime"),
                   VANTREL_NEARBY="off", **(extra_env or {}))
        self.label = label
        self.home = home
        # `ip netns exec` execs the program, so the PID is the peer's own (for its CPU and memory).
        self.process = start(label, ["ip", "netns", "exec", netns, *(argv or [binary, "--json"])], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=open(os.path.join(home, "stderr.log"), "w"))
        os.set_blocking(self.process.stdout.fileno(), False)
        self.buffer = b""
        self.events = []
        self.taken = 0

    def send(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def wait_for(self, name, /, timeout=STEP_TIMEOUT, **fields):
        deadline = time.monotonic() + timeout
        while True:
            for i in range(self.taken, len(self.events)):
                e = self.events[i]
                if e.get("event") == name and all(e.get(k) == v for k, v in fields.items()):
                    self.taken = i + 1
                    return e
                if e.get("event") == "error":
                    raise RuntimeError(f"{self.label}: {e.get('message')}")
            left = deadline - time.monotonic()
            if left <= 0 or self.process.poll() is not None:
                raise RuntimeError(f"{self.label}: no {name} event (last: {self.events[-3:]})")
            if select.select([self.process.stdout], [], [], left)[0]:
                chunk = self.process.stdout.read() or b""
                self.buffer += chunk
                while b"\n" in self.buffer:
                    line, self.buffer = self.buffer.split(b"\n", 1)
                    if line.strip():
                        event = json.loads(line)
                        event["_at"] = time.monotonic()
                        self.events.append(event)

    def command(self, line, timeout=STEP_TIMEOUT):
        """Sends one command and returns the events up to its "done" (the driver's and the
        terminal peer's commands each end with one)."""
        start_index, earlier = len(self.events), self.taken
        self.send(line)
        # Matched from this command's own answers on; what came before stays for wait_for.
        self.taken = start_index
        self.wait_for("done", timeout=timeout, command=line.split()[0])
        answers = self.events[start_index:self.taken]
        self.taken = min(earlier, start_index)
        return answers

    def pid(self):
        return self.process.pid


def peer_cases(build, work):
    cli_bin = os.path.join(build, "src/cli/vantrel-cli")
    if not os.access(cli_bin, os.X_OK):
        log(f"  peer cases skipped: {cli_bin} is not built")
        return
    if os.geteuid() != 0 or shutil.which("ip") is None or run("ip", "netns", "list", check=False).returncode:
        log("  peer cases skipped: they need root for network namespaces (over plain loopback the peers could "
            "not connect from their own addresses)")
        return
    tag = str(os.getpid())
    ns_a, ns_b = f"vtb{tag}a", f"vtb{tag}b"
    veth_a, veth_b = f"vtbe{tag}a"[-15:], f"vtbe{tag}b"[-15:]
    run("ip", "netns", "add", ns_a)
    namespaces.append(ns_a)
    run("ip", "netns", "add", ns_b)
    namespaces.append(ns_b)
    run("ip", "link", "add", veth_a, "type", "veth", "peer", "name", veth_b)
    run("ip", "link", "set", veth_a, "netns", ns_a)
    run("ip", "link", "set", veth_b, "netns", ns_b)
    for ns, dev, address in ((ns_a, veth_a, PEER_A), (ns_b, veth_b, PEER_B)):
        run("ip", "-n", ns, "addr", "add", address + "/24", "dev", dev)
        run("ip", "-n", ns, "link", "set", dev, "up")
        run("ip", "-n", ns, "link", "set", "lo", "up")
    run("ip", "-n", ns_a, "addr", "add", PEER_E + "/24", "dev", veth_a)

    srv = os.path.join(work, "srv")
    home_a, home_b = os.path.join(work, "peer-a"), os.path.join(work, "peer-b")
    # A serves its home folder: the big file and the small ones, as hard links (no copies).
    os.makedirs(os.path.join(home_a, "many"))
    os.link(os.path.join(srv, "big.bin"), os.path.join(home_a, "big.bin"))
    for name in os.listdir(os.path.join(srv, "many")):
        os.link(os.path.join(srv, "many", name), os.path.join(home_a, "many", name))
    os.makedirs(home_b)
    os.link(os.path.join(srv, "big.bin"), os.path.join(home_b, "big-up.bin"))

    home_e = os.path.join(work, "peer-e")
    os.makedirs(home_e)
    os.link(os.path.join(srv, "big.bin"), os.path.join(home_e, "big.bin"))

    # A's TLS port is taken before A starts, so A offers nothing and every pairing with it is
    # plain, as all the peer cases were before encryption: their figures stay comparable.
    holder = start("holder of A's TLS port", ["ip", "netns", "exec", ns_a, "/usr/bin/python3",
                                              os.path.abspath(__file__), "--hold", PEER_A, str(SECURE_PORT)],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if holder.stdout.readline().strip() != "holding":
        raise RuntimeError(f"could not hold {PEER_A}:{SECURE_PORT}")
    a = Cli("peer A", ns_a, cli_bin, home_a, argv=[cli_bin, "--json", "--address", PEER_A])
    e = Cli("peer E", ns_a, cli_bin, home_e, argv=[cli_bin, "--json", "--address", PEER_E])
    b = Cli("peer B", ns_b, cli_bin, home_b, argv=[cli_bin, "--json", "--address", PEER_B])
    ready_a = a.wait_for("ready", timeout=30)
    ready_e = e.wait_for("ready", timeout=30)
    b.wait_for("ready", timeout=30)
    # E first, then A: the last one joined is the current share, and every case but the
    # encrypted ones works with A.
    b.send("join " + ready_e["payload"])
    b.wait_for("connected", timeout=30)
    e.wait_for("joined", timeout=30)
    b.send("join " + ready_a["payload"])
    b.wait_for("connected", timeout=30)
    a.wait_for("joined", timeout=30)
    encrypted = {p["ipAddress"]: p.get("encrypted") for p in
                 next(x for x in b.command("peers") if x["event"] == "peers")["peers"]}
    log(f"  B's peers: A ({PEER_A}) {'encrypted' if encrypted.get(PEER_A) else 'plain'}, "
        f"E ({PEER_E}) {'encrypted' if encrypted.get(PEER_E) else 'plain'}")
    if encrypted.get(PEER_A):
        raise RuntimeError("peer A was paired over TLS: its cases would not be the plain ones")
    nginx = start_nginx("nginx (peer A)", os.path.join(work, "nginx-a"), f"{PEER_A}:{NGINX_PORT}", home_a, ns_a)
    wait_port(PEER_A, NGINX_PORT, netns=ns_b)
    downloads_b = os.path.join(home_b, "Downloads", "morvik")

    def peaks():
        return max(vm_hwm_kib(a.pid()), vm_hwm_kib(b.pid()))

    names = sorted(os.listdir(os.path.join(home_a, "many")))

    if wanted("encrypted"):
        if encrypted.get(PEER_E):
            encrypted_cases(a, b, e, home_a, home_b, home_e, downloads_b)
        else:
            log("  encrypted cases skipped: B's pairing with E is not encrypted (no TLS in this build?)")
    b.command("use " + PEER_A)

    if wanted("download"):
        # Download 1 GiB: B fetches from A; reference: curl in B from nginx in A.
        ours, ref, ref_null, peak = [], [], [], 0
        for _ in range(RUNS):
            reset_peak(a.pid())
            reset_peak(b.pid())
            start_time = time.monotonic()
            cpu_b = cpu_seconds(b.pid())
            b.send("get big.bin")
            done = b.wait_for("downloaded", name="big.bin")
            seconds = time.monotonic() - start_time
            log(f"    fetching peer: {cpu_seconds(b.pid()) - cpu_b:.2f} CPU s for 1 GiB in {seconds:.2f} s")
            peak = max(peak, peaks())
            if done.get("size") != GIB:
                raise RuntimeError(f"peer download ended short: {done}")
            ours.append(mbps(GIB, seconds))
            os.unlink(os.path.join(downloads_b, "big.bin"))
            t, n = curl(["-o", os.path.join(home_b, "ref.bin"), f"http://{PEER_A}:{NGINX_PORT}/big.bin"], ns_b)
            ref.append(mbps(n, t))
            os.unlink(os.path.join(home_b, "ref.bin"))
            t, n = curl(["-o", "/dev/null", f"http://{PEER_A}:{NGINX_PORT}/big.bin"], ns_b)
            ref_null.append(mbps(n, t))
        # Ours stores the file, so the like-for-like reference is curl storing it too; curl
        # discarding the bytes shows what the link itself carries.
        report("peer download 1 GiB (curl to disk)", statistics.median(ours), statistics.median(ref), "MB/s", 0.9, peak)
        report("peer download 1 GiB (curl discarding)", statistics.median(ours), statistics.median(ref_null), "MB/s", 0.9,
               peak)

    if wanted("upload"):
        # Upload 1 GiB: B sends to A; reference: curl -T from B into nginx's WebDAV in A.
        up, up_ref, peak = [], [], 0
        big_b = os.path.join(home_b, "big-up.bin")
        for i in range(RUNS):
            reset_peak(a.pid())
            reset_peak(b.pid())
            start_time = time.monotonic()
            b.send(f"put {big_b}")
            done = b.wait_for("uploaded")
            seconds = time.monotonic() - start_time
            peak = max(peak, peaks())
            if not done.get("ok"):
                raise RuntimeError(f"peer upload failed: {done}")
            up.append(mbps(GIB, seconds))
            os.unlink(os.path.join(home_a, "big-up.bin"))
            t, _ = curl(["-o", "/dev/null", "-T", big_b, f"http://{PEER_A}:{NGINX_PORT}/dav/curl-up-{i}.bin"], ns_b)
            up_ref.append(mbps(GIB, t))
            os.unlink(os.path.join(home_a, "dav", f"curl-up-{i}.bin"))
        report("peer upload 1 GiB (curl -T DAV)", statistics.median(up), statistics.median(up_ref), "MB/s", 0.9, peak)

    if wanted("small"):
        # 1000 small files queued at once; reference: one keep-alive curl fetching them one by one.
        config = os.path.join(work, "curl-many.conf")
        ref_dir = os.path.join(home_b, "curl-many")
        os.makedirs(ref_dir)
        with open(config, "w") as f:
            for n in names:
                f.write(f'url = "http://{PEER_A}:{NGINX_PORT}/many/{n}"\noutput = "{ref_dir}/{n}"\n')

        def queue(listed, stored):
            """Queues listed (paths on A) in lines of 500 and waits for the queue to empty."""
            reset_peak(a.pid())
            reset_peak(b.pid())
            start_time = time.monotonic()
            for i in range(0, len(listed), 500):
                batch = listed[i:i + 500]
                b.send("get " + " ".join(batch))
                # Its answers are read before the next line, or both pipes could fill.
                b.wait_for("queued", data=batch[-1], timeout=60)
            b.send(f"wait {int(STEP_TIMEOUT)}")
            b.wait_for("idle")
            seconds = time.monotonic() - start_time
            got = sum(1 for n in stored if os.path.getsize(os.path.join(downloads_b, n)) == SMALL_SIZE)
            if got != len(stored):
                raise RuntimeError(f"only {got} of {len(stored)} small files arrived")
            for n in stored:
                os.unlink(os.path.join(downloads_b, n))
            return seconds, peaks()

        small_ours, small_ref, peak = [], [], 0
        for _ in range(RUNS):
            seconds, run_peak = queue(["many/" + n for n in names], names)
            small_ours.append(seconds)
            peak = max(peak, run_peak)
            start_time = time.monotonic()
            run("ip", "netns", "exec", ns_b, "curl", "-s", "-S", "--fail", "-K", config)
            small_ref.append(time.monotonic() - start_time)
        ours_s, ref_s = statistics.median(small_ours), statistics.median(small_ref)
        log(f"  peer {SMALL_COUNT} x 10 KiB runs: ours {', '.join(f'{t:.3f}' for t in small_ours)} s; "
            f"curl {', '.join(f'{t:.3f}' for t in small_ref)} s")

        # Scaling and memory: 10 000 and 30 000 files queued at once (links to one small file).
        per_file = {}
        for count in (10000, 30000):
            folder = f"q{count}"
            os.makedirs(os.path.join(home_a, folder))
            stored = [f"{folder}-{i:05d}.bin" for i in range(count)]
            for n in stored:
                os.link(os.path.join(home_a, "many", names[0]), os.path.join(home_a, folder, n))
            seconds, queue_peak = queue([f"{folder}/{n}" for n in stored], stored)
            per_file[count] = (seconds / count * 1000, queue_peak)
        report("peer 10 000 x 10 KiB (ms per file / 1000-file case)", per_file[10000][0], ours_s / SMALL_COUNT * 1000, "ms", 1 / 1.1,
               per_file[10000][1], higher_is_better=False)
        report("peer 30 000 x 10 KiB queued (ms per file / 1000-file)", per_file[30000][0], ours_s / SMALL_COUNT * 1000, "ms", 1 / 1.1,
               per_file[30000][1], higher_is_better=False)

        # The same files again, one curl process (and so one connection) per file.
        script = os.path.join(work, "curl-each.sh")
        each_dir = os.path.join(home_b, "curl-each")
        os.makedirs(each_dir)
        with open(script, "w") as f:
            for n in names:
                f.write(f"curl -s -S --fail -o {each_dir}/{n} http://{PEER_A}:{NGINX_PORT}/many/{n} || exit 1\n")
        start_time = time.monotonic()
        run("ip", "netns", "exec", ns_b, "sh", script)
        each_s = time.monotonic() - start_time
        report(f"peer {SMALL_COUNT} x 10 KiB (one curl, keep-alive)", ours_s, ref_s, "s", 1 / 1.3, peak,
               higher_is_better=False)
        report(f"peer {SMALL_COUNT} x 10 KiB (a curl per file)", ours_s, each_s, "s", 1 / 1.3, peak,
               higher_is_better=False)
        log("  (for the small files the ratio is reference time / our time; target: within 1.3x)")

    if wanted("tree"):
        def fresh_b(old, n):
            """B ended and a new one joined to A: each get -r run starts from a fresh session
            (the queue B keeps of earlier transfers would weigh on the next run)."""
            old.process.stdin.close()
            old.wait_for("bye", timeout=30)
            old.process.wait(timeout=30)
            new = Cli(f"peer B (get -r {n})", ns_b, cli_bin, os.path.join(work, f"peer-b-tree-{n}"))
            new.wait_for("ready", timeout=30)
            new.send("join " + ready_a["payload"])
            new.wait_for("connected", timeout=30)
            return new

        b = tree_case(a, b, fresh_b, nginx, home_a, ns_b, work, names)

    b.process.stdin.close()
    b.wait_for("bye", timeout=30)
    for peer in (a, e):
        peer.process.stdin.close()
        peer.wait_for("bye", timeout=30)
    stop(nginx)
    stop(holder)


def peer_transfer(b, peer, address, upload, side, downloads_b, big_b, probe=None, watch=None):
    """1 GiB from peer to B (or from B's big_b to peer, upload), B using `address`: the rate into
    side.figures, both peers' CPU (peer: server, B: client) and peaks into side. probe: (URL,
    namespace) of the event-loop probe during it; watch: a ConnectionWatch that counts the
    connections the transfer holds open at once."""
    os.sync()  # the last run's written pages go out before this one, not during it
    reset_peak(peer.pid())
    reset_peak(b.pid())
    b.command("use " + address)
    running = Probe(*probe) if probe else None
    if running:
        time.sleep(0.25)  # the probe's first request is out before the transfer starts
    if watch:
        watch.begin()
    before = cpu_seconds(peer.pid()), cpu_seconds(b.pid())
    start_time = time.monotonic()
    if upload:
        b.send(f"put {big_b}")
        done = b.wait_for("uploaded")
        if not done.get("ok"):
            raise RuntimeError(f"{side.label} upload failed: {done}")
    else:
        b.send("get big.bin")
        done = b.wait_for("downloaded", name="big.bin")
        if done.get("size") != GIB:
            raise RuntimeError(f"{side.label} download ended short: {done}")
    seconds = time.monotonic() - start_time
    side.server_cpu += cpu_seconds(peer.pid()) - before[0]
    side.client_cpu += cpu_seconds(b.pid()) - before[1]
    if watch:
        watch.end()
    if running:
        side.probes += running.finish()
    side.figures.append(mbps(GIB, seconds))
    side.moved += GIB
    note_peaks(side, vm_hwm_kib(peer.pid()), vm_hwm_kib(b.pid()))
    stored = os.path.join(peer.home, "big-up.bin") if upload else os.path.join(downloads_b, "big.bin")
    if os.path.getsize(stored) != GIB:
        raise RuntimeError(f"{side.label}: {stored} is not whole")
    os.unlink(stored)


def encrypted_cases(a, b, e, home_a, home_b, home_e, downloads_b):
    """1 GiB down and up between B and E (paired over TLS), alternating with the same between B
    and A (plain), RUNS times each. CPU server: the serving (or receiving) peer, E / A; CPU curl:
    B, fetching (or sending) from E / from A; peak: the larger of the peers' of that run."""
    big_b = os.path.join(home_b, "big-up.bin")
    for upload, case in ((False, "peer encrypted download 1 GiB (plain peer download)"),
                         (True, "peer encrypted upload 1 GiB (plain peer upload)")):
        ours, ref = Side("encrypted", "", e.pid(), ""), Side("plain", "", a.pid(), "")
        # Each pair of runs in the other order than the last (E A, A E, ...): whichever runs
        # second inherits the first one's warm caches.
        for i in range(RUNS):
            pair = [(ours, e, PEER_E), (ref, a, PEER_A)]
            for side, peer, address in (pair if i % 2 == 0 else pair[::-1]):
                peer_transfer(b, peer, address, upload, side, downloads_b, big_b)
        log(f"    {'up' if upload else 'down'}: encrypted {', '.join(f'{f:.0f}' for f in ours.figures)} MB/s; "
            f"plain {', '.join(f'{f:.0f}' for f in ref.figures)} MB/s")
        table_row(case, ours, ref, "MB/s", ">= 0.9")


def tree_case(a, b, fresh_b, nginx, home_a, ns_b, work, names):
    """`get -r` of a folder of SMALL_COUNT files in TREE_FOLDERS sub-folders, B from A, against
    one keep-alive curl storing the same files from nginx in A (to disk, as ours does). Each run
    has a fresh B (fresh_b(b, n) returns it); one more run in the last B's session shows what a
    repeat costs. Returns the B left running."""
    per_folder = SMALL_COUNT // TREE_FOLDERS
    tree = os.path.join(home_a, "tree")
    paths = []
    for i, n in enumerate(names):
        sub = f"sub{i // per_folder:02d}"
        os.makedirs(os.path.join(tree, sub), exist_ok=True)
        os.link(os.path.join(home_a, "many", n), os.path.join(tree, sub, n))
        paths.append(f"{sub}/{n}")
    ref_dir = os.path.join(work, "peer-b-curl-tree")
    config = os.path.join(work, "curl-tree.conf")
    with open(config, "w") as f:
        f.write("create-dirs\n")
        for rel in paths:
            f.write(f'url = "http://{PEER_A}:{NGINX_PORT}/tree/{rel}"\noutput = "{ref_dir}/{rel}"\n')
    # Ours: the serving peer A and the fetching peer B; the reference: nginx's worker and curl.
    ours, ref = Side("ours", "", a.pid(), ""), Side("nginx", "", child_pid(nginx.pid), "")
    walks, firsts = [], []  # when the folder was walked (the files queued) and the first file landed

    def fetch_tree():
        """One get -r by B: (seconds to the last file's "downloaded" line, to "queued", to the
        first file), CPU of A and of B added to ours."""
        reset_peak(a.pid())
        reset_peak(b.pid())
        cpu_before = cpu_seconds(a.pid()), cpu_seconds(b.pid())
        started = time.monotonic()
        b.send("get -r tree")
        queued = b.wait_for("queued", kind="folder download", timeout=60)
        if queued.get("files") != SMALL_COUNT:
            raise RuntimeError(f"get -r queued {queued.get('files')} files, not {SMALL_COUNT}")
        # The last file's "downloaded" line is the end (the wait command polls, so it would add
        # up to its poll interval).
        ended = [b.wait_for("downloaded") for _ in range(SMALL_COUNT)]
        figures = ended[-1]["_at"] - started, queued["_at"] - started, ended[0]["_at"] - started
        ours.server_cpu += cpu_seconds(a.pid()) - cpu_before[0]
        ours.client_cpu += cpu_seconds(b.pid()) - cpu_before[1]
        ours.moved += SMALL_COUNT * SMALL_SIZE
        ours.peak = max(ours.peak, vm_hwm_kib(a.pid()), vm_hwm_kib(b.pid()))
        b.send(f"wait {int(STEP_TIMEOUT)}")
        b.wait_for("idle")
        stored = [e["file"] for e in ended if e.get("exists") and e.get("size") == SMALL_SIZE]
        if len(stored) != SMALL_COUNT:
            raise RuntimeError(f"only {len(stored)} of {SMALL_COUNT} files of the folder arrived whole")
        for path in stored:
            os.unlink(path)
        return figures

    for n in range(RUNS):
        b = fresh_b(b, n)
        seconds, walk, first = fetch_tree()
        ours.figures.append(seconds)
        walks.append(walk)
        firsts.append(first)

        server_before, client_before = cpu_seconds(ref.pid), children_cpu()
        started = time.monotonic()
        run("ip", "netns", "exec", ns_b, "curl", "-s", "-S", "--fail", "-K", config)
        ref.figures.append(time.monotonic() - started)
        ref.server_cpu += cpu_seconds(ref.pid) - server_before
        ref.client_cpu += children_cpu() - client_before
        ref.moved += SMALL_COUNT * SMALL_SIZE
        shutil.rmtree(ref_dir)
    again = fetch_tree()[0]
    log(f"  get -r: runs {', '.join(f'{t:.3f}' for t in ours.figures)} s, once more in the last session {again:.3f} s; "
        f"the folder walked and its files queued "
        f"after {', '.join(f'{t:.3f}' for t in walks)} s, the first file in after "
        f"{', '.join(f'{t:.3f}' for t in firsts)} s; curl {', '.join(f'{t:.3f}' for t in ref.figures)} s")
    table_row(f"peer get -r of {SMALL_COUNT} x 10 KiB in {TREE_FOLDERS} folders (one keep-alive curl)", ours, ref, "s",
              "<= 1.5")
    return b


# --- 5: the app uploading through its queue with its rows shown ------------------------------

def app_upload_cases(build, work):
    """The app (offscreen, its upload dialog open and its rows moving) uploads 1 GiB to a
    terminal peer in another namespace, against a terminal peer in a third uploading the same to
    the same receiver over a like link: alternating, RUNS times each."""
    driver_bin = os.path.join(build, "tests/e2e/vantrel_app_driver")
    cli_bin = os.path.join(build, "src/cli/vantrel-cli")
    if not (os.access(driver_bin, os.X_OK) and os.access(cli_bin, os.X_OK)):
        log("  app upload case skipped: vantrel_app_driver or vantrel-cli is not built")
        return
    if os.geteuid() != 0 or shutil.which("ip") is None or run("ip", "netns", "list", check=False).returncode:
        log("  app upload case skipped: it needs root for network namespaces")
        return
    # The app and the sending terminal peer each in a namespace of their own (a peer's requests
    # must come from its own address), both joined by veth pairs to a bridge in the receiver's.
    tag = str(os.getpid())
    ns_app, ns_recv, ns_send = f"vtu{tag}a", f"vtu{tag}r", f"vtu{tag}s"
    for ns in (ns_app, ns_recv, ns_send):
        run("ip", "netns", "add", ns)
        namespaces.append(ns)
    run("ip", "-n", ns_recv, "link", "add", "br0", "type", "bridge")
    for ns, address, end in ((ns_app, APP_ADDRESS, "a"), (ns_send, APP_SENDER, "s")):
        outer, inner = f"vtue{tag}{end}"[-15:], f"vtuh{tag}{end}"[-15:]
        run("ip", "link", "add", outer, "type", "veth", "peer", "name", inner)
        run("ip", "link", "set", outer, "netns", ns)
        run("ip", "link", "set", inner, "netns", ns_recv)
        run("ip", "-n", ns, "addr", "add", address + "/24", "dev", outer)
        run("ip", "-n", ns, "link", "set", outer, "mtu", "1500", "up")
        run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", ns_recv, "link", "set", inner, "master", "br0")
        run("ip", "-n", ns_recv, "link", "set", inner, "mtu", "1500", "up")
    run("ip", "-n", ns_recv, "addr", "add", APP_RECEIVER + "/24", "dev", "br0")
    run("ip", "-n", ns_recv, "link", "set", "br0", "mtu", "1500", "up")
    run("ip", "-n", ns_recv, "link", "set", "lo", "up")

    outbox = os.path.join(work, "app-outbox")
    os.makedirs(outbox)
    for i in range(RUNS):
        for name in (f"app-up-{i}.bin", f"cli-up-{i}.bin", f"app-bare-{i}.bin", f"cli-bare-{i}.bin"):
            os.link(os.path.join(work, "srv", "big.bin"), os.path.join(outbox, name))

    receiver = Cli("receiver", ns_recv, cli_bin, os.path.join(work, "app-receiver"))
    app = Cli("app", ns_app, driver_bin, os.path.join(work, "app-home"), argv=[driver_bin],
              extra_env={"QT_QPA_PLATFORM": "offscreen"})
    ready_app = app.wait_for("ready", timeout=60)
    if ready_app.get("address") != APP_ADDRESS:
        raise RuntimeError(f"the app serves on {ready_app.get('address')}, not {APP_ADDRESS}")
    ready_receiver = receiver.wait_for("ready", timeout=30)
    settings = [e for e in receiver.command("set name Bench Receiver") if e.get("event") == "settings"]
    inbox = settings[0]["rootPath"] if settings else receiver.home
    # The receiver pairs with the app by its code and types the verification code the app shows.
    receiver.command("pair " + ready_app["codeText"].replace(" ", ""), timeout=30)
    code = app.wait_for("sheet", sheet="VerificationCode", timeout=30)["code"]
    receiver.command("verify " + code, timeout=30)
    receiver.wait_for("connected", timeout=30)
    app.command("wait-screen HomeScreen", timeout=60)

    sender = Cli("sender", ns_send, cli_bin, os.path.join(work, "app-sender"))
    sender.wait_for("ready", timeout=30)
    sender.send("join " + ready_receiver["payload"])
    sender.wait_for("connected", timeout=30)

    app.command("click uploadButton")
    app.wait_for("sheet", sheet="FileUpload", timeout=30)
    app.command("wait fileDropWidget visible true", timeout=60)

    ours, ref = Side("app", "", app.pid(), ""), Side("cli", "", sender.pid(), "")
    idle_kib = vm_hwm_kib(app.pid())  # the app with its window drawn and the dialog open, before any upload

    def landed(name):
        path = os.path.join(inbox, name)
        if not os.path.isfile(path) or os.path.getsize(path) != GIB:
            raise RuntimeError(f"{name} did not arrive whole at the receiver")
        os.unlink(path)

    def app_run(side, name, shown):
        """One upload by the app: dropped on the open dialog (shown) or queued with no sheet open."""
        reset_peak(app.pid())
        cpu_before = cpu_seconds(receiver.pid()), cpu_seconds(app.pid())
        started = time.monotonic()
        if shown:
            dropped = [e for e in app.command(f"drop {os.path.join(outbox, name)}") if e.get("event") == "dropped"]
            if not dropped or not dropped[0].get("accepted"):
                raise RuntimeError(f"the upload dialog did not take the drop of {name}")
        else:
            app.command(f"queue-upload {os.path.join(outbox, name)}")
        settled = [e for e in app.command(f"uploads-settled {int(STEP_TIMEOUT) - 10}") if e.get("event") == "uploads"]
        if not settled:
            raise RuntimeError(f"the app's upload of {name} did not end")
        states = {u["name"]: u["state"] for u in settled[0]["uploads"]}
        if states.get(name) != "done":
            raise RuntimeError(f"the app's upload of {name} ended {states.get(name)}")
        side.figures.append(mbps(GIB, settled[0]["at"] - started))
        side.server_cpu += cpu_seconds(receiver.pid()) - cpu_before[0]
        side.client_cpu += cpu_seconds(app.pid()) - cpu_before[1]
        side.moved += GIB
        side.peak = max(side.peak, vm_hwm_kib(app.pid()))
        if shown:  # the dialog showed it: its row is there and reads done
            rows = [e for e in app.command("rows") if e.get("event") == "rows"][0]["rows"]
            if not any(r["kind"] == "uploadRow" and r["title"] == name and r["state"] == "done" for r in rows):
                raise RuntimeError(f"no finished row for {name} in the upload dialog: {rows}")
        landed(name)

    def cli_run(side, name):
        reset_peak(sender.pid())
        cpu_before = cpu_seconds(receiver.pid()), cpu_seconds(sender.pid())
        started = time.monotonic()
        sender.send(f"put {os.path.join(outbox, name)}")
        done = sender.wait_for("uploaded")
        if not done.get("ok"):
            raise RuntimeError(f"the terminal peer's upload failed: {done}")
        side.figures.append(mbps(GIB, done["_at"] - started))
        side.server_cpu += cpu_seconds(receiver.pid()) - cpu_before[0]
        side.client_cpu += cpu_seconds(sender.pid()) - cpu_before[1]
        side.moved += GIB
        side.peak = max(side.peak, vm_hwm_kib(sender.pid()))
        landed(name)

    for i in range(RUNS):
        app_run(ours, f"app-up-{i}.bin", True)
        cli_run(ref, f"cli-up-{i}.bin")
    table_row("app upload 1 GiB, dialog rows shown (vantrel-cli put)", ours, ref, "MB/s", ">= 0.95")
    log(f"  app upload: runs {', '.join(f'{f:.0f}' for f in ours.figures)} MB/s, the terminal peer "
        f"{', '.join(f'{f:.0f}' for f in ref.figures)} MB/s; the app's peak RSS {ours.peak / 1024:.1f} MiB "
        f"({idle_kib / 1024:.1f} MiB before its first upload), the sending terminal peer's {ref.peak / 1024:.1f} MiB")

    # The same with the dialog closed and nothing open but the home screen: what the rows cost.
    app.command("key Escape")
    deadline = time.monotonic() + 30
    while [e for e in app.command("state") if e.get("event") == "state"][0]["stack"][-1] != "HomeScreen":
        if time.monotonic() > deadline:
            raise RuntimeError("the upload dialog did not close")
        time.sleep(0.1)
    bare, bare_ref = Side("app", "", app.pid(), ""), Side("cli", "", sender.pid(), "")
    for i in range(RUNS):
        app_run(bare, f"app-bare-{i}.bin", False)
        cli_run(bare_ref, f"cli-bare-{i}.bin")
    table_row("app upload 1 GiB, no sheet open (vantrel-cli put)", bare, bare_ref, "MB/s", ">= 0.95")
    log(f"  app upload, no sheet open: runs {', '.join(f'{f:.0f}' for f in bare.figures)} MB/s, the terminal peer "
        f"{', '.join(f'{f:.0f}' for f in bare_ref.figures)} MB/s")

    # End of input: each leaves by itself, the app closing its window and its server.
    for peer in (sender, receiver, app):
        peer.process.stdin.close()
        peer.wait_for("bye", timeout=30)
    app.process.wait(timeout=30)


# --- 4: first frame of a remote video against a local one ---------------------------------

class CountingRelay:
    """Relays loopback connections to one address and notes when each piece of the reply
    went to the player, so the bytes fetched before an instant can be summed. Bounded: it
    stops with stop(), and every socket wait is short."""

    def __init__(self, listen, target):
        self.target = target
        self.pieces = []  # (monotonic-free wall time, bytes) sent towards the player
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.server = socket.create_server(listen)
        self.server.settimeout(0.2)
        self.threads = [threading.Thread(target=self.accept, daemon=True)]
        self.threads[0].start()

    def accept(self):
        while not self.stopping.is_set():
            try:
                client, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            t = threading.Thread(target=self.pump, args=(client,), daemon=True)
            self.threads.append(t)
            t.start()

    def pump(self, client):
        upstream = socket.create_connection(self.target, timeout=10, source_address=(self.server.getsockname()[0], 0))
        sockets = [client, upstream]
        try:
            while not self.stopping.is_set():
                ready, _, _ = select.select(sockets, [], [], 0.2)
                for s in ready:
                    data = s.recv(256 << 10)
                    if not data:
                        return
                    if s is upstream:
                        client.sendall(data)
                        with self.lock:
                            self.pieces.append((time.time(), len(data)))
                    else:
                        upstream.sendall(data)
        except OSError:
            return
        finally:
            client.close()
            upstream.close()

    def take(self):
        with self.lock:
            pieces, self.pieces = self.pieces, []
        return pieces

    def stop(self):
        self.stopping.set()
        self.server.close()
        for t in self.threads:
            t.join(timeout=5)


def make_video(path, size):
    """Noise as Motion JPEG in a QuickTime file of about `size` bytes, index at the end."""
    def encode(frames, out):
        run("gst-launch-1.0", "-q", "videotestsrc", f"num-buffers={frames}", "pattern=snow", "!",
            "video/x-raw,width=1280,height=720,framerate=30/1", "!", "jpegenc", "!", "qtmux", "!",
            "filesink", f"location={out}", timeout=STEP_TIMEOUT)
    encode(30, path)
    frames = max(30, -(-size * 30 // os.path.getsize(path)))
    encode(frames, path)
    return frames


def first_frame(tool, source, seek_ms=None, netns=None):
    """One run of vantrel_first_frame: its JSON line (with seek_ms, the seek's figures too)."""
    prefix = ["ip", "netns", "exec", netns] if netns else []
    r = run(*prefix, tool, source, *([str(seek_ms)] if seek_ms is not None else []), check=False,
            timeout=STEP_TIMEOUT, env=dict(os.environ, QT_QPA_PLATFORM="offscreen", QT_MEDIA_BACKEND="gstreamer"))
    line = json.loads(r.stdout.strip().splitlines()[-1]) if r.stdout.strip() else {"error": r.stderr[-300:]}
    if "error" in line:
        raise RuntimeError(f"no first frame from {source}: {line['error']}")
    return line


def media_cases(build, work):
    tool = os.path.join(build, "bench/vantrel_first_frame")
    server_bin = os.path.join(build, "tests/integration/vantrel_test_server")
    if not (os.access(tool, os.X_OK) and os.access(server_bin, os.X_OK)):
        log("  first-frame case skipped: vantrel_first_frame or vantrel_test_server is not built")
        return
    if shutil.which("gst-launch-1.0") is None:
        log("  first-frame case skipped: gst-launch-1.0 (gstreamer1.0-tools) is needed to make the video")
        return
    root = os.path.join(work, "media")
    os.makedirs(root)
    video = os.path.join(root, "clip.mov")
    frames = make_video(video, GIB)
    size = os.path.getsize(video)
    log(f"  video: {size / GIB:.2f} GiB, {frames} frames of 1280x720 Motion JPEG, index at the end")
    time_report = os.path.join(work, "media-server-time.txt")
    server = start("vantrel_test_server (media)",
                   ["/usr/bin/time", "-v", "-o", time_report, server_bin, MEDIA_ADDRESS, root, PROXY_ADDRESS],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ready = select.select([server.stdout], [], [], 10)[0]
    if not ready or b"ready" not in server.stdout.readline():
        raise RuntimeError("vantrel_test_server did not become ready")
    # The relay connects from its own address, the one the server counts as a member.
    relay = CountingRelay((PROXY_ADDRESS, PORT), (MEDIA_ADDRESS, PORT))
    remote, local, fetched = [], [], []
    try:
        for _ in range(RUNS):
            relay.take()
            frame = first_frame(tool, f"http://{PROXY_ADDRESS}:{PORT}/clip.mov")
            time.sleep(0.5)  # the relay notes the last pieces
            pieces = relay.take()
            remote.append(frame["ms"])
            fetched.append(sum(n for t, n in pieces if t <= frame["epoch"]))
            local.append(first_frame(tool, video)["ms"])
    finally:
        relay.stop()
        server.stdin.close()
        server.wait(timeout=30)
    peak = peak_kib_from_time(time_report)
    report("first frame, 1 GiB video (remote/local)", statistics.median(remote), statistics.median(local), "ms",
           0.25, peak, higher_is_better=False)
    log(f"  {'bytes fetched before the first frame':<40} median {statistics.median(fetched) / (1 << 20):9.2f} MiB "
        f"of {size / (1 << 20):.0f} MiB (runs: {', '.join(f'{b / (1 << 20):.2f}' for b in fetched)})")


# --- 6: the encrypted transport between two peers --------------------------------------------

def process_tree_cpu(pid):
    """CPU seconds of pid and of the children it has waited for (sshd and the sessions it
    forked, once they ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sum(int(x) for x in fields[11:15]) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def wait_childless(pid, timeout=10.0):
    """Until pid has waited for all its children, so their CPU is in its own (bounded in time)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                if not f.read().split():
                    return
        except OSError:
            return
        time.sleep(0.05)
    raise RuntimeError(f"process {pid} still had children {timeout:.0f} s after its transfer")


class ConnectionWatch:
    """The TCP connections established to one local port in a process's network namespace (read
    from its /proc/PID/net/tcp by a thread every 50 ms), between begin() and end(): the most at
    once, per transfer, in runs."""

    def __init__(self, pid, port):
        self.path, self.port = f"/proc/{pid}/net/tcp", f":{port:04X}"
        self.runs = []

    def count(self):
        with open(self.path) as f:
            next(f)
            return sum(1 for line in f if (fields := line.split())[1].endswith(self.port) and fields[3] == "01")

    def begin(self):
        self.most, self.stopping = 0, threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.stopping.wait(0.05):
            self.most = max(self.most, self.count())

    def end(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        self.runs.append(self.most)


class Sshd:
    """sshd in a namespace, with a host key and one authorized key of its own made in the work
    folder, on its own port, PAM off (a key login needs no session of it); started and stopped by
    its PID. Otherwise Debian's defaults: the ciphers a user's scp and sftp negotiate, sftp-server
    for sftp (and for scp, which speaks the SFTP protocol by default since OpenSSH 9.0)."""

    def __init__(self, work, netns, address, port):
        folder = os.path.join(work, "sshd")
        os.makedirs(folder, mode=0o700)
        host_key, self.key = os.path.join(folder, "host_ed25519"), os.path.join(folder, "client_ed25519")
        for key in (host_key, self.key):
            run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vantrel bench", "-f", key)
        authorized = os.path.join(folder, "authorized_keys")
        shutil.copyfile(self.key + ".pub", authorized)
        os.chmod(authorized, 0o600)
        config = os.path.join(folder, "sshd_config")
        with open(config, "w") as f:
            f.write(f"Port {port}\nListenAddress {address}\nHostKey {host_key}\nPidFile none\n"
                    f"AuthorizedKeysFile {authorized}\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nUsePAM no\n"
                    # The work folder lies in /var/tmp, which anyone may write to.
                    "StrictModes no\nLogLevel ERROR\nSubsystem sftp /usr/lib/openssh/sftp-server\n")
        # sshd starts only with its privilege separation folder, which its service makes at boot.
        if not os.path.isdir("/run/sshd"):
            os.makedirs("/run/sshd", mode=0o755)
            made_dirs.append("/run/sshd")
        binary = shutil.which("sshd") or "/usr/sbin/sshd"
        run(binary, "-t", "-f", config)
        self.log = os.path.join(folder, "sshd.log")
        self.process = start("sshd", ["ip", "netns", "exec", netns, binary, "-D", "-e", "-f", config],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(self.log, "w"))
        self.pid, self.address, self.port = self.process.pid, address, port
        self.target = f"{pwd.getpwuid(os.getuid()).pw_name}@{address}"
        self.folder = folder

    def copy(self, tool, upload, local, remote, netns):
        """One scp or sftp of a file between local (in netns) and remote: the seconds it took."""
        options = ["-q", "-P", str(self.port), "-i", self.key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                   "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"]
        if tool == "scp":
            ends = [local, f"{self.target}:{remote}"] if upload else [f"{self.target}:{remote}", local]
            args = ["scp", *options, *ends]
        else:
            batch = os.path.join(self.folder, "batch")
            with open(batch, "w") as f:
                f.write(f'put "{local}" "{remote}"\n' if upload else f'get "{remote}" "{local}"\n')
            args = ["sftp", *options, "-b", batch, self.target]
        started = time.monotonic()
        run("ip", "netns", "exec", netns, *args, timeout=STEP_TIMEOUT)
        return time.monotonic() - started


def rotated(items, i):
    """items started at i: over the runs each takes every place in the order, so none always
    inherits the same predecessor's warm caches."""
    i %= len(items)
    return items[i:] + items[:i]


def shape_link(ns, dev, rate):
    """tc's token bucket on one end of the veth; False when tc cannot add it here."""
    return subprocess.run(["ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", rate,
                           "burst", "256kb", "latency", "20ms"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def unshape_link(ns, dev):
    subprocess.run(["ip", "netns", "exec", ns, "tc", "qdisc", "del", "dev", dev, "root"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tls_cases(build, work):
    """The encrypted transport as users see it, between terminal peers across a veth pair (MTU
    1500): B fetches from and sends to E (paired over TLS) and A (plain: its TLS port is held),
    against curl with nginx and against scp and sftp with an sshd, all beside A; then the same
    on the link shaped to a gigabit; then a seek in a video of E's through the media path a
    pinned peer's files are played by."""
    cli_bin = os.path.join(build, "src/cli/vantrel-cli")
    if not os.access(cli_bin, os.X_OK):
        log(f"  encrypted transport cases skipped: {cli_bin} is not built")
        return
    if os.geteuid() != 0 or shutil.which("ip") is None or run("ip", "netns", "list", check=False).returncode:
        log("  encrypted transport cases skipped: they need root for network namespaces")
        return
    tag = str(os.getpid())
    ns_s, ns_c = f"vtt{tag}s", f"vtt{tag}c"
    veth_s, veth_c = f"vtte{tag}s"[-15:], f"vtte{tag}c"[-15:]
    for ns in (ns_s, ns_c):
        run("ip", "netns", "add", ns)
        namespaces.append(ns)
    run("ip", "link", "add", veth_s, "type", "veth", "peer", "name", veth_c)
    for ns, dev, address in ((ns_s, veth_s, TLS_A), (ns_c, veth_c, TLS_B)):
        run("ip", "link", "set", dev, "netns", ns)
        run("ip", "-n", ns, "addr", "add", address + "/24", "dev", dev)
        run("ip", "-n", ns, "link", "set", dev, "mtu", "1500", "up")
        run("ip", "-n", ns, "link", "set", "lo", "up")
    run("ip", "-n", ns_s, "addr", "add", TLS_E + "/24", "dev", veth_s)

    srv = os.path.join(work, "srv")
    home_a, home_e, home_b = (os.path.join(work, f"tls-{n}") for n in ("a", "e", "b"))
    for home in (home_a, home_e, home_b):
        os.makedirs(home)
    for home in (home_a, home_e):
        os.link(os.path.join(srv, "big.bin"), os.path.join(home, "big.bin"))
        shutil.copyfile(os.path.join(srv, "probe.txt"), os.path.join(home, "probe.txt"))
    big_b = os.path.join(home_b, "big-up.bin")
    os.link(os.path.join(srv, "big.bin"), big_b)
    downloads_b = os.path.join(home_b, "Downloads", "morvik")

    video, frames = None, 0
    seek_tools = [os.path.join(build, "bench", t) for t in ("vantrel_first_frame", "vantrel_media_peer")]
    if wanted("seek"):
        if not all(os.access(t, os.X_OK) for t in seek_tools):
            log("  seek case skipped: vantrel_first_frame or vantrel_media_peer is not built")
        elif shutil.which("gst-launch-1.0") is None:
            log("  seek case skipped: gst-launch-1.0 (gstreamer1.0-tools) is needed to make the video")
        else:
            video = os.path.join(home_e, "clip.mov")
            frames = make_video(video, GIB)
            log(f"  video: {os.path.getsize(video) / GIB:.2f} GiB, {frames} frames of 1280x720 Motion JPEG at 30/s, "
                "index at the end")

    holder = start("holder of A's TLS port", ["ip", "netns", "exec", ns_s, "/usr/bin/python3",
                                              os.path.abspath(__file__), "--hold", TLS_A, str(SECURE_PORT)],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if holder.stdout.readline().strip() != "holding":
        raise RuntimeError(f"could not hold {TLS_A}:{SECURE_PORT}")
    a = Cli("peer A (plain)", ns_s, cli_bin, home_a, argv=[cli_bin, "--json", "--address", TLS_A])
    e = Cli("peer E (encrypted)", ns_s, cli_bin, home_e, argv=[cli_bin, "--json", "--address", TLS_E])
    b = Cli("peer B", ns_c, cli_bin, home_b, argv=[cli_bin, "--json", "--address", TLS_B])
    ready = {peer: peer.wait_for("ready", timeout=30) for peer in (a, e, b)}
    for peer in (e, a):
        b.send("join " + ready[peer]["payload"])
        b.wait_for("connected", timeout=30)
        peer.wait_for("joined", timeout=30)
    encrypted = {p["ipAddress"]: p.get("encrypted") for p in
                 next(x for x in b.command("peers") if x["event"] == "peers")["peers"]}
    if encrypted.get(TLS_A) or not encrypted.get(TLS_E):
        raise RuntimeError(f"B's pairings are not one plain (A) and one encrypted (E): {encrypted}")
    log(f"  B ({TLS_B}) paired with A ({TLS_A}) in clear and with E ({TLS_E}) over TLS")

    nginx = start_nginx("nginx (encrypted transport)", os.path.join(work, "nginx-tls"), f"{TLS_A}:{NGINX_PORT}",
                        home_a, ns_s)
    wait_port(TLS_A, NGINX_PORT, netns=ns_c)
    time.sleep(0.3)  # the worker is forked
    sshd = None
    if shutil.which("sshd") or os.access("/usr/sbin/sshd", os.X_OK):
        sshd = Sshd(work, ns_s, TLS_A, SSH_PORT)
        wait_port(TLS_A, SSH_PORT, netns=ns_c)
    else:
        log("  scp and sftp rows skipped: sshd (openssh-server) is not installed")

    probe_e = (f"http://{TLS_E}:{PORT}/probe.txt", ns_c)
    probe_a = (f"http://{TLS_A}:{PORT}/probe.txt", ns_c)
    checks_peak = dict(peak_cap_kib=TLS_PEAK_CAP_KIB)

    def nginx_download(side):
        os.sync()
        stored = os.path.join(home_b, "nginx.bin")
        probe = Probe(f"http://{TLS_A}:{NGINX_PORT}/probe.txt", ns_c)
        time.sleep(0.25)
        server_before, client_before = cpu_seconds(side.pid), children_cpu()
        t, n = curl(["-o", stored, f"http://{TLS_A}:{NGINX_PORT}/big.bin"], ns_c)
        side.server_cpu += cpu_seconds(side.pid) - server_before
        side.client_cpu += children_cpu() - client_before
        side.probes += probe.finish()
        if n != GIB or os.path.getsize(stored) != GIB:
            raise RuntimeError(f"curl stored {n} bytes from nginx, not {GIB}")
        os.unlink(stored)
        side.figures.append(mbps(n, t))
        side.moved += n

    def ssh_copy(side, tool, upload):
        os.sync()
        local = big_b if upload else os.path.join(home_b, f"{tool}.bin")
        remote = os.path.join(home_a, f"{tool}-up.bin") if upload else os.path.join(home_a, "big.bin")
        server_before, client_before = process_tree_cpu(sshd.pid), children_cpu()
        seconds = sshd.copy(tool, upload, local, remote, ns_c)
        wait_childless(sshd.pid)
        side.server_cpu += process_tree_cpu(sshd.pid) - server_before
        side.client_cpu += children_cpu() - client_before
        stored = remote if upload else local
        if os.path.getsize(stored) != GIB:
            raise RuntimeError(f"{tool} stored {os.path.getsize(stored)} bytes, not {GIB}")
        os.unlink(stored)
        side.figures.append(mbps(GIB, seconds))
        side.moved += GIB

    def cpu_checks(ours, ref, limit, upload, names):
        """Ours within limit(theirs) on each side: the serving (receiving) and the fetching
        (sending); names: what the reference's two sides are called."""
        out = []
        ends = ("receiving", "sending") if upload else ("serving", "fetching")
        for end, name, ours_cpu, ref_cpu in zip(ends, names, (ours.server_cpu, ours.client_cpu),
                                                (ref.server_cpu, ref.client_cpu)):
            mine, theirs = per_gib(ours_cpu, ours), per_gib(ref_cpu, ref)
            bound, text = limit(theirs)
            out.append((f"{end} CPU {mine:.2f} s/GiB <= {text} = {bound:.2f} ({name} {theirs:.2f})", mine <= bound))
        return out

    def over_plain(theirs):
        return theirs + TLS_CPU_MARGIN, f"plain + {TLS_CPU_MARGIN}"

    def half_of(theirs):
        return theirs / 2, "half"

    if wanted("encrypted"):
        new = lambda label, pid: Side(label, "", pid, "")
        enc_down, plain_down, enc_up, plain_up = (new(n, p) for n, p in (("encrypted", e.pid()), ("plain", a.pid()),
                                                                         ("encrypted", e.pid()), ("plain", a.pid())))
        nginx_down = new("nginx", child_pid(nginx.pid))
        ssh_sides = {(tool, upload): new(tool, sshd.pid) for tool in ("scp", "sftp") for upload in (False, True)} \
            if sshd else {}
        watch_down, watch_up = ConnectionWatch(e.pid(), SECURE_PORT), ConnectionWatch(e.pid(), SECURE_PORT)
        downloads = [lambda: peer_transfer(b, e, TLS_E, False, enc_down, downloads_b, big_b, probe_e, watch_down),
                     lambda: peer_transfer(b, a, TLS_A, False, plain_down, downloads_b, big_b, probe_a),
                     lambda: nginx_download(nginx_down)]
        uploads = [lambda: peer_transfer(b, e, TLS_E, True, enc_up, downloads_b, big_b, watch=watch_up),
                   lambda: peer_transfer(b, a, TLS_A, True, plain_up, downloads_b, big_b)]
        for (tool, upload), side in ssh_sides.items():
            (uploads if upload else downloads).append(lambda s=side, t=tool, u=upload: ssh_copy(s, t, u))
        for i in range(RUNS):
            for step in rotated(downloads, i) + rotated(uploads, i):
                step()
        for direction, sides in (("down", [enc_down, plain_down, nginx_down] + [ssh_sides[k] for k in ssh_sides
                                                                               if not k[1]]),
                                 ("up", [enc_up, plain_up] + [ssh_sides[k] for k in ssh_sides if k[1]])):
            log(f"    {direction}: " + "; ".join(f"{s.label} {', '.join(f'{f:.0f}' for f in s.figures)} MB/s"
                                                for s in sides))
        log(f"    TLS connections to E open at once during each transfer: downloads {watch_down.runs}, "
            f"uploads {watch_up.runs}")

        for ours, ref, way in ((enc_down, plain_down, "download"), (enc_up, plain_up, "upload")):
            rate = statistics.median(ours.figures)
            table_row(f"tls: encrypted {way} 1 GiB (the same in clear)", ours, ref, "MB/s",
                      f"encrypted >= {TLS_RATE_TARGET:.0f} MB/s, CPU <= plain + {TLS_CPU_MARGIN} s/GiB each side",
                      checks=[(f"encrypted {rate:.0f} MB/s >= {TLS_RATE_TARGET:.0f}", rate >= TLS_RATE_TARGET)]
                      + cpu_checks(ours, ref, over_plain, way == "upload", ("plain", "plain")), **checks_peak)
        for (tool, upload), ref in ssh_sides.items():
            ours = enc_up if upload else enc_down
            ratio = statistics.median(ours.figures) / statistics.median(ref.figures)
            table_row(f"tls: encrypted {'upload' if upload else 'download'} 1 GiB ({tool})", ours, ref, "MB/s",
                      ">= 3.00, CPU <= half theirs each side",
                      checks=[(f"{ratio:.2f} times {tool}'s rate >= 3", ratio >= 3.0)]
                      + cpu_checks(ours, ref, half_of, upload, ("sshd", f"{tool} and ssh")), probes=False,
                      **checks_peak)
        ours_p99, nginx_p99 = percentile(enc_down.probes, 99), percentile(nginx_down.probes, 99)
        table_row("tls: probe during an encrypted download 1 GiB (nginx, curl to disk)", enc_down, nginx_down, "MB/s",
                  "probe p99 <= 2 x nginx's",
                  checks=[(f"probe p99 {ours_p99:.1f} ms <= 2 x {nginx_p99:.1f} ms", ours_p99 <= 2 * nginx_p99)],
                  **checks_peak)

    if wanted("shaped"):
        if not (shape_link(ns_s, veth_s, TLS_SHAPED_RATE) and shape_link(ns_c, veth_c, TLS_SHAPED_RATE)):
            log("  shaped encrypted cases skipped: tc cannot add a tbf qdisc here")
        else:
            shaped = {(label, upload): Side(label, "", peer.pid(), "") for label, peer in (("encrypted", e), ("plain", a))
                      for upload in (False, True)}
            for i in range(RUNS):
                for upload in (False, True):
                    for label, peer, address in rotated([("encrypted", e, TLS_E), ("plain", a, TLS_A)], i):
                        peer_transfer(b, peer, address, upload, shaped[(label, upload)], downloads_b, big_b)
            for upload in (False, True):
                ours, ref = shaped[("encrypted", upload)], shaped[("plain", upload)]
                ratio = statistics.median(ours.figures) / statistics.median(ref.figures)
                table_row(f"tls shaped ({TLS_SHAPED_LABEL}, both ends): encrypted {'upload' if upload else 'download'}"
                          " 1 GiB (the same in clear)", ours, ref, "MB/s", ">= 0.97",
                          checks=[(f"{ratio:.3f} of plain's rate >= 0.97", ratio >= 0.97)], **checks_peak)
        for ns, dev in ((ns_s, veth_s), (ns_c, veth_c)):
            unshape_link(ns, dev)

    if video:
        try:
            seek_case(seek_tools, work, home_b, home_e, e, ns_c, video, frames)
        except (RuntimeError, OSError, subprocess.CalledProcessError, subprocess.TimeoutExpired) as err:
            log(f"  seek case FAILED: {err}")
            failed.append("tls seek")

    for peer in (b, a, e):
        peer.process.stdin.close()
        peer.wait_for("bye", timeout=30)
    if sshd:
        stop(sshd.process)
    stop(nginx)
    stop(holder)


def seek_case(tools, work, home_b, home_e, e, ns_c, video, frames):
    """A seek to the middle of E's video, played through the URL peerFileUrl gives for a pinned
    peer (in a process of the core that holds B's key pair, so E takes it for B), against the
    same seek in the local file; the player beside B in its namespace."""
    first_frame_bin, media_peer_bin = tools

    def found(home, name):
        for folder, _, files in os.walk(home):
            if name in files:
                return os.path.join(folder, name)
        raise RuntimeError(f"no {name} under {home}")

    media_home = os.path.join(work, "tls-media-peer")
    for name in ("identity.key", "identity.crt"):
        source = found(home_b, name)
        folder = os.path.join(media_home, os.path.relpath(os.path.dirname(source), home_b))
        os.makedirs(folder, mode=0o700, exist_ok=True)
        shutil.copy2(source, os.path.join(folder, name))
    media = Cli("media peer", ns_c, media_peer_bin, media_home,
                argv=[media_peer_bin, TLS_E, found(home_e, "identity.crt"), os.path.basename(video)])
    url = media.wait_for("ready", timeout=30)["url"]
    log(f"  the media path for E's video: {url.split('/')[2]} (a pinned peer's URL of peerFileUrl)")
    seek_ms = frames * 1000 // 30 // 2
    remote, local = Side("remote", "", e.pid(), ""), Side("local", "", 0, "")
    opened = []
    for i in range(RUNS):
        for where in rotated(["remote", "local"], i):
            if where == "remote":
                reset_peak(e.pid())
                reset_peak(media.pid())
                line = first_frame(first_frame_bin, url, seek_ms, ns_c)
                note_peaks(remote, vm_hwm_kib(e.pid()), vm_hwm_kib(media.pid()))
                remote.figures.append(line["seekMs"])
                opened.append(line["ms"])
            else:
                local.figures.append(first_frame(first_frame_bin, video, seek_ms, ns_c)["seekMs"])
    media.process.stdin.close()
    media.wait_for("bye", timeout=30)
    media.process.wait(timeout=30)
    r, l = statistics.median(remote.figures), statistics.median(local.figures)
    log(f"    seek to {seek_ms / 1000:.1f} s: remote {', '.join(f'{f:.0f}' for f in remote.figures)} ms, local "
        f"{', '.join(f'{f:.0f}' for f in local.figures)} ms; the remote video's first frame after "
        f"{', '.join(f'{f:.0f}' for f in opened)} ms")
    table_row("tls: first frame after a seek to the middle, 1 GiB video over the media path (local file)", remote,
              local, "ms", "<= 2.00", checks=[(f"remote {r:.0f} ms <= 2 x local {l:.0f} ms", r <= 2 * l)],
              peak_cap_kib=TLS_PEAK_CAP_KIB)


def main():
    if len(sys.argv) != 2:
        print("usage: bench.py BUILD_DIR", file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    for tool in ("curl", "nginx"):
        if shutil.which(tool) is None:
            print(f"bench: {tool} is needed", file=sys.stderr)
            return 2
    # On disk, not in a memory file system: the uploads are measured writing to a disk.
    work = tempfile.mkdtemp(prefix="vantrel-bench-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    os.chmod(work, 0o755)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        log(f"bench: preparing 1 GiB and {SMALL_COUNT} x 10 KiB files in {work}")
        os.makedirs(os.path.join(work, "srv", "many"))
        make_file(os.path.join(work, "srv", "big.bin"), GIB)
        for i in range(SMALL_COUNT):
            make_file(os.path.join(work, "srv", "many", f"f{i:04d}.bin"), SMALL_SIZE)
        with open(os.path.join(work, "srv", "probe.txt"), "w") as f:
            f.write("probe\n")
        os.makedirs(os.path.join(work, "srv", "folder10k"))
        for i in range(LISTING_COUNT):
            open(os.path.join(work, "srv", "folder10k", f"entry {i:05d}.txt"), "w").close()
        cases = set(filter(None, os.environ.get("BENCH_CASES", "wire,peer,app,pane,media,tls").split(",")))
        unknown = cases - {"wire", "peer", "app", "pane", "media", "tls"}
        if unknown:
            print(f"bench: unknown case group {', '.join(sorted(unknown))} in BENCH_CASES", file=sys.stderr)
            return 2
        if "wire" in cases:
            log(f"bench: our server ({OUR_ADDRESS}:{PORT}) against nginx ({NGINX_ADDRESS}:{NGINX_PORT}) on loopback")
            wire_cases(build, work, "loopback")
            log(f"bench: our server against nginx across a veth pair ({WIRE_CLIENT} -> {WIRE_SERVER}, MTU 1500)")
            wire_cases(build, work, "veth")
        if "peer" in cases:
            log(f"bench: two vantrel-cli peers in network namespaces ({PEER_B} -> {PEER_A})")
            peer_cases(build, work)
        if "pane" in cases:
            log("bench: the app's file pane opening a large folder (offscreen, our server on loopback)")
            pane_cases(build)
        if "app" in cases:
            log(f"bench: the app uploading through its queue ({APP_ADDRESS} -> {APP_RECEIVER}, MTU 1500, offscreen)")
            app_upload_cases(build, work)
        if "media" in cases:
            log(f"bench: first frame of a video from our server ({MEDIA_ADDRESS}:{PORT}) against a local file")
            media_cases(build, work)
        if "tls" in cases:
            log(f"bench: the encrypted transport between two vantrel-cli peers ({TLS_B} -> {TLS_E} over TLS, "
                f"{TLS_A} in clear, MTU 1500), against nginx, scp and sftp")
            tls_cases(build, work)
        write_table(build, os.environ.get("BENCH_OUT", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                    "last-run.md")))
        if failed:
            print(f"bench: not measured: {', '.join(failed)}", file=sys.stderr)
            return 1
        return 0
    except (RuntimeError, OSError, subprocess.CalledProcessError, subprocess.TimeoutExpired, AssertionError) as e:
        detail = e.stderr if isinstance(e, subprocess.CalledProcessError) else ""
        print(f"bench: failed: {e} {detail}", file=sys.stderr)
        return 1
    finally:
        cleanup()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--probe":
        sys.exit(probe_main(sys.argv[2], sys.argv[3]))
    if len(sys.argv) == 4 and sys.argv[1] == "--hold":
        sys.exit(hold_main(sys.argv[2], sys.argv[3]))
    sys.exit(main())
