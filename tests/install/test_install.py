#!/usr/bin/python3
"""`make install` into a staging folder, as a packager or a user with PREFIX does it.

    test_install.py SOURCE_DIR BUILD_DIR VERSION

For each prefix, every file lands under DESTDIR + PREFIX and nowhere else, each where the
desktop expects it (binaries, desktop entry, AppStream metainfo, icons in the hicolor
sizes), nothing else is installed, and desktop-file-validate and appstreamcli validate accept
the installed files.
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installed_files  # noqa: E402

PREFIXES = ("/usr", "/usr/local", "/opt/vantrel")


def main():
    source, build, version = sys.argv[1:4]
    for tool in ("desktop-file-validate", "appstreamcli", "make"):
        if not shutil.which(tool):
            print(f"FAIL: {tool} is missing; scripts/deps.sh installs it")
            return 1
    failed = False
    for prefix in PREFIXES:
        with tempfile.TemporaryDirectory(prefix="vantrel-install-") as destdir:
            result = subprocess.run(["make", "--no-print-directory", "-C", source, "install-files",
                                     f"BUILD={build}", f"DESTDIR={destdir}", f"PREFIX={prefix}"],
                                    capture_output=True, text=True, timeout=300)
            if result.returncode != 0:
                print(f"FAIL: make install with PREFIX={prefix}:\n{result.stdout}{result.stderr}")
                failed = True
                continue
            outside = [f for f in installed_files.files_under(destdir)
                       if not ("/" + f).startswith(prefix.rstrip("/") + "/")]
            failures = installed_files.check_tree(destdir + prefix, version)
            if outside:
                failures.append(f"installed outside {prefix}: {outside}")
            for failure in failures:
                print(f"FAIL: PREFIX={prefix}: {failure}")
            failed = failed or bool(failures)
            if not failures:
                print(f"ok: PREFIX={prefix}: {len(installed_files.expected_files())} files, validators pass")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
