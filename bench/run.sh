#!/bin/bash
# make bench: our server against nginx and curl on loopback and across a veth pair, two terminal
# peers (also get -r of a folder), the app uploading with its rows shown, the first frame of a video,
# the file pane, and the encrypted transport between two peers against the same in clear, nginx,
# scp and sftp (also on a gigabit link, and a seek in a video over a pinned peer's media path);
# prints a table and writes bench/last-run.md.
#   bench/run.sh BUILD_DIR
#   BENCH_CASES=wire,peer,app,pane,media,tls
#   BENCH_ONLY=download,upload,small,listing,shaped,tree,encrypted,seek  BENCH_RUNS=5
#   BENCH_OUT=FILE (instead of bench/last-run.md)
# Needs the build's vantrel-cli, vantrel_test_server, vantrel_app_driver, vantrel_first_frame and
# vantrel_media_peer, curl and nginx, and for the tls group's references sshd, scp and sftp; the
# veth, peer, app and tls cases need root (network namespaces) and are reported skipped otherwise.
# Figures only: the exit status says whether the run completed, never whether a target was met.
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "usage: bench/run.sh BUILD_DIR" >&2
    exit 2
fi
# No benchmark announces itself on the network: discovery traffic would only add noise.
export VANTREL_NEARBY=off
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/bench.py" "$1"
