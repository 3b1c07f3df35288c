#!/usr/bin/python3
"""The Debian package that `make package` builds, checked as apt and a clean system see it.

    test_package.py SOURCE_DIR BUILD_DIR VERSION

Builds the package with CPack into a temporary folder, then checks its control file (name,
version, architecture, every runtime package of scripts/deps.sh and the C library among its
dependencies), its file list (exactly the installed files, under /usr, owned by root),
lintian without errors, that apt accepts it with this system's packages (a simulated
install), and that the app and vantrel-cli unpacked from it start: the app keeps running
offscreen, the terminal peer answers and ends with its input. Every QML module the screens
import and the platform plugins come from a package the control file depends on (asked of
this system's package database), so a screen opened only later (a dialog, the player) does
not fail on a clean system. Every start happens inside a network namespace of its own, and
nothing here downloads anything: tests reach no network but their own.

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


class Namespace:
    """A network namespace with only loopback, named by this process; removed on exit."""

    def __init__(self, tag):
        self.name = f"vtrpkg{os.getpid()}{tag}"

    def __enter__(self):
        run("ip", "netns", "add", self.name, check=True)
        run("ip", "-n", self.name, "link", "set", "lo", "up", check=True)
        return ("ip", "netns", "exec", self.name)

    def __exit__(self, *exc):
        run("ip", "netns", "del", self.name)


def start_both(wrap, app_argv, cli_argv, env_app, env_cli, where, work):
    """Starts the app (it must keep running) and the terminal peer (it must answer and end
    with its input); returns the failures."""
    failures = []
    with open(os.path.join(work, "app.err"), "w+") as err:
        app = subprocess.Popen([*wrap, *app_argv], env=env_app, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=err)
        try:
            time.sleep(START_SECONDS)
            code = app.poll()
            if code is not None:
                err.seek(0)
                failures.append(f"the app {where} ended at start with {code}: {err.read()[-2000:]}")
        finally:
            if app.poll() is None:
                app.terminate()
                try:
                    app.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    app.kill()
                    app.wait(timeout=10)
    cli = run(*wrap, *cli_argv, env=env_cli, input="settings\nquit\n")
    if cli.returncode != 0 or "deletion:" not in cli.stdout:
        failures.append(f"vantrel-cli {where} did not answer and end: {cli.returncode} "
                        f"{cli.stdout[-500:]} {cli.stderr[-1000:]}")
    return failures


def check_start(deb, work):
    root = os.path.join(work, "unpacked")
    run("dpkg-deb", "-x", deb, root, check=True)
    with Namespace("u") as wrap:
        return start_both(wrap, [os.path.join(root, "usr/bin/vantrel")], [os.path.join(root, "usr/bin/vantrel-cli")],
                          environment(os.path.join(work, "home-app")), environment(os.path.join(work, "home-cli")),
                          "unpacked from the package", work)


# Modules Qt loads for a module the screens import: the non-native file dialog is built on
# the folder list model, and Quick Controls on its templates.
IMPLIED_QML_MODULES = {"QtQuick.Dialogs": ["Qt.labs.folderlistmodel"], "QtQuick.Controls": ["QtQuick.Templates"]}
# The platform plugins a desktop uses (X11 and the offscreen one the tests start with).
PLATFORM_PLUGINS = ("libqxcb.so", "libqoffscreen.so")


def qml_imports(source):
    """The Qt QML modules that our screens and widgets import."""
    modules = set()
    for folder, _, names in os.walk(os.path.join(source, "src")):
        for name in names:
            if not name.endswith(".qml"):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                for line in f:
                    words = line.split()
                    if len(words) >= 2 and words[0] == "import" and not words[1].startswith(("Vantrel", '"')):
                        modules.add(words[1])
    for module in list(modules):
        modules.update(IMPLIED_QML_MODULES.get(module, []))
    return sorted(modules)


def depends_of(deb):
    field = run("dpkg-deb", "-f", deb, "Depends").stdout
    return {part.split()[0] for alternative in field.split(",") for part in alternative.split("|") if part.strip()}


def check_runtime_files(deb, source):
    """Every QML module the screens import and the platform plugins belong to a package that
    the control file depends on."""
    qt_qml = glob.glob("/usr/lib/*/qt6/qml/QtQuick/qmldir")
    if not qt_qml:
        return ["this system has no Qt QML folder to compare with"]
    qml_dir = os.path.dirname(os.path.dirname(qt_qml[0]))
    plugin_dir = os.path.join(os.path.dirname(qml_dir), "plugins", "platforms")
    wanted = [(f"the QML module {m}", os.path.join(qml_dir, *m.split("."), "qmldir")) for m in qml_imports(source)]
    wanted += [(f"the platform plugin {p}", os.path.join(plugin_dir, p)) for p in PLATFORM_PLUGINS]
    depends = depends_of(deb)
    failures = []
    for what, path in wanted:
        owner = run("dpkg-query", "-S", path)
        package = owner.stdout.split(":")[0].strip() if owner.returncode == 0 else None
        if package is None:
            failures.append(f"{what} that the screens need is not installed here ({path})")
        elif package not in depends:
            failures.append(f"{what} comes from {package}, which the package does not depend on")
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
                            ("apt", lambda: check_apt(deb)), ("start", lambda: check_start(deb, work)),
                            ("runtime files", lambda: check_runtime_files(deb, source))):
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
