#!/bin/sh
# Runs a test in a network namespace of its own whose loopback also carries the private address
# 192.168.86.1 (the QR join knocks only at private addresses), handed to the test in
# VANTREL_PRIVATE_ADDRESS. The namespace has no name and goes with the process.
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
    echo "SKIP: needs root, unshare and ip for a network namespace"
    exit 77
fi
exec unshare --net sh -c 'ip link set lo up && ip addr add 192.168.86.1/24 dev lo &&
    VANTREL_PRIVATE_ADDRESS=192.168.86.1 exec "$@"' sh "$@"
