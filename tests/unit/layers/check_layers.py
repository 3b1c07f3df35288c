#!/usr/bin/python3
"""Fails when a file includes across the floors the wrong way: box/, http/ and platform/ include
nothing of ours above them; the core (core/) includes no front end (app/, cli/) and nothing of Qt's
GUI, QML or Quick; the terminal peer (cli/) includes nothing of the app but its shared state
(app/state/app_context.h). The app's platform (platform/gui_platform.*) is the one file below the
app that may use QtGui.

    check_layers.py SOURCE_DIR
"""
import os
import re
import sys

GUI = re.compile(r"#include\s*<(Qt(Gui|Qml|Quick|QuickControls2|Multimedia)/|Q(Gui|Qml|Quick)\w*|"
                 r"QImage|QPixmap|QIcon|QColor|QPalette|QClipboard|QDesktopServices|QScreen|QFont\w*|"
                 r"QWindow|QPainter)")
# QR codes are drawn by the app and the terminal peer; the core has no use for them.
ZXING = re.compile(r"#include\s*<ZXing/")
OURS = re.compile(r'#include\s*"([^"]+)"')

RULES = {
    # folder: (what it may not include of ours, whether GUI includes are refused)
    "box": (("http/", "platform/", "core/", "app/", "cli/"), True),
    "http": (("box/", "platform/", "core/", "app/", "cli/"), True),
    "platform": (("box/", "http/", "core/", "app/", "cli/"), True),
    "core": (("app/", "cli/"), True),
    "cli": (("app/screens/", "app/widgets/", "app/nearby/"), True),
}
ALLOWED = {
    ("platform/gui_platform.cpp", "gui"),
    ("platform/gui_platform.h", "gui"),
}
CLI_APP_HEADERS = {"app/state/app_context.h"}


def main():
    src = sys.argv[1]
    faults = []
    for floor, (refused, no_gui) in RULES.items():
        for root, _, files in os.walk(os.path.join(src, floor)):
            for name in files:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(root, name)
                rel = os.path.relpath(path, src)
                text = open(path, encoding="utf-8").read()
                for number, line in enumerate(text.splitlines(), 1):
                    if floor != "cli" and ZXING.search(line):
                        faults.append("%s:%d: %s (no QR codes below the front ends)" % (rel, number, line.strip()))
                    if no_gui and GUI.search(line) and (rel, "gui") not in ALLOWED:
                        faults.append("%s:%d: %s (no GUI below the app)" % (rel, number, line.strip()))
                    m = OURS.search(line)
                    if not m:
                        continue
                    header = m.group(1)
                    if floor == "cli" and header.startswith("app/") and header not in CLI_APP_HEADERS:
                        faults.append("%s:%d: %s (the terminal peer shares only the screen stack)" % (rel, number, header))
                    elif header.startswith(refused):
                        faults.append("%s:%d: %s (against the floors)" % (rel, number, header))
    for fault in faults:
        print(fault)
    if faults:
        print("%d include(s) against the floors" % len(faults))
        return 1
    print("every include follows the floors")
    return 0


if __name__ == "__main__":
    sys.exit(main())
