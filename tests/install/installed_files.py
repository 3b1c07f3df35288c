"""What an installed Vantrel consists of, relative to its prefix, and the checks that the
desktop's own validators and a reader of the files would make. Shared by the install test and
the package test."""

import configparser
import os
import struct
import subprocess
import xml.etree.ElementTree as ET

APP_ID = "com.zephyrin.vantrel"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
BINARIES = ("bin/vantrel", "bin/vantrel-cli")
DESKTOP = f"share/applications/{APP_ID}.desktop"
METAINFO = f"share/metainfo/{APP_ID}.metainfo.xml"
SVG_ICON = f"share/icons/hicolor/scalable/apps/{APP_ID}.svg"
DOCS = ("share/doc/vantrel/copyright", "share/doc/vantrel/changelog.Debian.gz", "share/man/man1/vantrel.1.gz",
        "share/man/man1/vantrel-cli.1.gz")


def png_icon(size):
    return f"share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png"


def expected_files():
    return sorted([*BINARIES, DESKTOP, METAINFO, SVG_ICON, *DOCS, *(png_icon(s) for s in ICON_SIZES)])


def png_size(path):
    """Width and height from a PNG's header chunk."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


def files_under(root):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def check_tree(prefix_dir, version):
    """Every file of an installed Vantrel under prefix_dir, each where the desktop looks for it
    and valid; returns a list of failures (empty when all is well)."""
    failures = []
    present = files_under(prefix_dir)
    missing = sorted(set(expected_files()) - set(present))
    extra = sorted(set(present) - set(expected_files()))
    if missing:
        failures.append(f"missing: {missing}")
    if extra:
        failures.append(f"not ours to install: {extra}")
    if missing:
        return failures

    for binary in BINARIES:
        if not os.access(os.path.join(prefix_dir, binary), os.X_OK):
            failures.append(f"{binary} is not executable")
    for size in ICON_SIZES:
        actual = png_size(os.path.join(prefix_dir, png_icon(size)))
        if actual != (size, size):
            failures.append(f"{png_icon(size)} is {actual[0]}x{actual[1]}")
    if not ET.parse(os.path.join(prefix_dir, SVG_ICON)).getroot().tag.endswith("svg"):
        failures.append("the scalable icon is not an SVG")

    desktop_path = os.path.join(prefix_dir, DESKTOP)
    result = subprocess.run(["desktop-file-validate", desktop_path], capture_output=True, text=True)
    if result.returncode != 0 or result.stdout.strip():
        failures.append(f"desktop-file-validate: {result.stdout}{result.stderr}")
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(desktop_path)
    section = entry["Desktop Entry"]
    if section.get("Icon") != APP_ID:
        failures.append(f"the entry's icon {section.get('Icon')!r} is not the installed one")
    if "bin/" + section.get("Exec", "").split()[0] not in BINARIES:
        failures.append(f"the entry starts {section.get('Exec')!r}, which is not installed")
    if section.get("Name") != "Vantrel":
        failures.append(f"the entry's name is {section.get('Name')!r}")

    metainfo_path = os.path.join(prefix_dir, METAINFO)
    result = subprocess.run(["appstreamcli", "validate", "--no-net", metainfo_path], capture_output=True, text=True)
    if result.returncode != 0:
        failures.append(f"appstreamcli validate: {result.stdout}{result.stderr}")
    component = ET.parse(metainfo_path).getroot()
    if component.findtext("id") != APP_ID:
        failures.append(f"the metainfo's id is {component.findtext('id')!r}")
    if component.findtext("launchable") != os.path.basename(DESKTOP):
        failures.append(f"the metainfo launches {component.findtext('launchable')!r}")
    releases = [r.get("version") for r in component.iter("release")]
    if version not in releases:
        failures.append(f"the metainfo's releases {releases} miss {version}")
    return failures
