#!/bin/bash
# make bench: our server against nginx and curl on loopback and across a veth pair, two terminal
# peers (also get -r of a folder), the app uploading with its rows shown, the first frame of a video
# and the file pane; prints a table and writes bench/last-run.md.
#   bench/run.sh BUILD_DIR
#   BENCH_CASES=wire,peer,app,pane,media  BENCH_ONLY=download,upload,small,listing,shaped,tree,encrypted  BENCH_RUNS=5
#   BENCH_OUT=FILE (instead of bench/last-run.md)
# Needs the build's vantrel-cli, vantrel_test_server and vantrel_app_driver, curl and nginx; the
# veth, peer and app cases need root (network namespaces) and are reported skipped otherwise. Figures only: the exit status
# says whether the run completed, never whether a target was met.
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "usage: bench/run.sh BUILD_DIR" >&2
    exit 2
fi
# No benchmark announces itself on the network: discovery traffic would only add noise.
export VANTREL_NEARBY=off
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/bench.py" "$1"
