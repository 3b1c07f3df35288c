#!/usr/bin/python3
"""The Debian package that `make package` builds, checked as apt and a clean system see it.

    test_package.py SOURCE_DIR BUILD_DIR VERSION

Builds the package with CPack into a temporary folder, then checks its control file (name,
version, architecture, every runtime package of scripts/deps.sh and the C library among its
dependencies), its file list (exactly the installed files, under /usr, owned by root),
lintian without errors, that apt accepts it with this system's packages (a simulated
install), and that the app and vantrel-cli unpacked from it start: the app keeps running
offscreen, the terminal peer answers and ends with its input. Both start inside a network
namespace of their own, so nothing they do reaches a real network.

Needs root (for the namespace and apt); elsewhere it reports itself skipped.
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installed_files  # noqa: E402

SKIP = 77
START_SECONDS = 4.0  # the app must still run after this long
TIMEOUT = 120


def run(*args, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    kwargs.setdefault("timeout", TIMEOUT)
    return subprocess.run(args, **kwargs)


def environment(home):
    for sub in ("Documents", "Downloads", ".config", ".local/share", "runtime"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    os.chmod(os.path.join(home, "runtime"), 0o700)
    return dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_RUNTIME_DIR=os.path.join(home, "runtime"),
                QT_QPA_PLATFORM="offscreen")


def check_control(deb, source, version):
    failures = []
    fields = {}
    for name in ("Package", "Version", "Architecture", "Depends", "Maintainer", "Description", "Section"):
        fields[name] = run("dpkg-deb", "-f", deb, name).stdout.strip()
    arch = run("dpkg", "--print-architecture").stdout.strip()
    expected = {"Package": "vantrel", "Version": f"{version}-1", "Architecture": arch}
    for name, value in expected.items():
        if fields[name] != value:
            failures.append(f"control {name} is {fields[name]!r}, not {value!r}")
    depends = {d.strip().split(" ")[0] for d in fields["Depends"].split(",") if d.strip()}
    runtime = run("bash", os.path.join(source, "scripts/deps.sh"), "--runtime").stdout.strip().split(",")
    missing = sorted(set(runtime) - depends)
    if not runtime or missing:
        failures.append(f"Depends misses runtime packages {missing} (of {runtime})")
    if "libc6" not in depends:
        failures.append("Depends misses libc6")
    for name in ("Maintainer", "Description", "Section"):
        if not fields[name]:
            failures.append(f"control has no {name}")
    return failures


def check_file_list(deb):
    failures = []
    listing = run("dpkg-deb", "-c", deb).stdout.splitlines()
    files = []
    for line in listing:
        parts = line.split()
        mode, owner, path = parts[0], parts[1], parts[-1]
        if owner != "root/root":
            failures.append(f"{path} is owned by {owner}")
        if not mode.startswith("d"):
            files.append(path)
    expected = sorted("./usr/" + f for f in installed_files.expected_files())
    if sorted(files) != expected:
        failures.append(f"file list differs: extra {sorted(set(files) - set(expected))}, "
                        f"missing {sorted(set(expected) - set(files))}")
    return failures


def check_lintian(deb):
    result = run("lintian", "--fail-on", "error", "--no-tag-display-limit", deb)
    print(result.stdout, end="")
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    if result.returncode != 0 or errors:
        return [f"lintian reports errors: {errors or result.stderr}"]
    return []


def check_apt(deb):
    result = run("apt-get", "install", "--simulate", "--no-install-recommends", os.path.abspath(deb))
    if result.returncode != 0:
        return [f"apt refuses the package:\n{result.stdout}{result.stderr}"]
    if "Inst vantrel" not in result.stdout and "vantrel is already" not in result.stdout:
        return [f"apt would not install vantrel:\n{result.stdout}"]
    return []


def check_start(deb, work):
    failures = []
    root = os.path.join(work, "root")
    run("dpkg-deb", "-x", deb, root, check=True)
    namespace = f"vtrpkg{os.getpid()}"
    run("ip", "netns", "add", namespace, check=True)
    try:
        run("ip", "-n", namespace, "link", "set", "lo", "up", check=True)
        wrap = ("ip", "netns", "exec", namespace)

        home = os.path.join(work, "home-app")
        with open(os.path.join(work, "app.err"), "w+") as err:
            app = subprocess.Popen([*wrap, os.path.join(root, "usr/bin/vantrel")], env=environment(home),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            try:
                time.sleep(START_SECONDS)
                code = app.poll()
                if code is not None:
                    err.seek(0)
                    failures.append(f"the packaged app ended at start with {code}: {err.read()[-2000:]}")
            finally:
                if app.poll() is None:
                    app.terminate()
                    try:
                        app.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        app.kill()
                        app.wait(timeout=10)

        home = os.path.join(work, "home-cli")
        cli = run(*wrap, os.path.join(root, "usr/bin/vantrel-cli"), env=environment(home), input="peers\n")
        if cli.returncode != 0 or not cli.stdout.strip():
            failures.append(f"the packaged vantrel-cli did not answer and end: {cli.returncode} "
                            f"{cli.stdout[-500:]} {cli.stderr[-1000:]}")
    finally:
        run("ip", "netns", "del", namespace)
    return failures


def main():
    source, build, version = sys.argv[1:4]
    if os.geteuid() != 0:
        print("SKIP: the package test needs root (network namespace, apt)")
        return SKIP
    for tool in ("cpack", "dpkg-deb", "lintian", "apt-get", "ip", "dpkg-shlibdeps"):
        if not shutil.which(tool):
            print(f"FAIL: {tool} is missing; scripts/deps.sh installs it")
            return 1
    work = tempfile.mkdtemp(prefix="vantrel-package-")
    try:
        result = run("cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", work,
                     timeout=300)
        debs = glob.glob(os.path.join(work, "vantrel_*.deb"))
        if result.returncode != 0 or len(debs) != 1:
            print(f"FAIL: cpack made {debs}:\n{result.stdout}{result.stderr}")
            return 1
        deb = debs[0]
        print(f"built {os.path.basename(deb)}, {os.path.getsize(deb)} bytes")
        failures = []
        for name, check in (("control", lambda: check_control(deb, source, version)),
                            ("files", lambda: check_file_list(deb)), ("lintian", lambda: check_lintian(deb)),
                            ("apt", lambda: check_apt(deb)), ("start", lambda: check_start(deb, work))):
            found = check()
            print(f"{'ok' if not found else 'FAIL'}: {name}")
            for failure in found:
                print(f"FAIL: {name}: {failure}")
            failures += found
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
