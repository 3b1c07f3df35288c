#!/usr/bin/python3
"""Every test registered with ctest runs with nearby discovery off (VANTREL_NEARBY=off), so a
test that starts the app or the terminal peer outside a network namespace of its own never
announces it on the network of the machine running the suite.

    every_test_quiet.py PATH_TO_CTEST BUILD_DIR
"""

import json
import subprocess
import sys


def main():
    ctest, build = sys.argv[1], sys.argv[2]
    listing = subprocess.run([ctest, "--show-only=json-v1"], cwd=build, check=True, stdout=subprocess.PIPE,
                             text=True, timeout=60).stdout
    loud = []
    for test in json.loads(listing)["tests"]:
        environment = []
        for prop in test.get("properties", []):
            if prop["name"] == "ENVIRONMENT":
                environment = prop["value"]
        if "VANTREL_NEARBY=off" not in environment:
            loud.append(test["name"])
    if loud:
        print("FAIL: tests without VANTREL_NEARBY=off in their environment: " + ", ".join(loud))
        return 1
    print("every test runs with nearby discovery off")
    return 0


if __name__ == "__main__":
    sys.exit(main())
