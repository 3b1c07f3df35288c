#!/bin/bash
# make bench: transfer figures of our server and of two terminal peers against nginx and curl.
#   bench/run.sh BUILD_DIR
# Needs the build's vantrel-cli and vantrel_test_server, curl and nginx; the peer cases need
# root (network namespaces) and are reported skipped otherwise. Figures only: the exit status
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
