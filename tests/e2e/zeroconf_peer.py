#!/usr/bin/python3
"""A foreign DNS-SD implementation (python3-zeroconf) on one address, run inside a namespace by
nearby.py.

    zeroconf_peer.py ADDRESS

Announces "Zed" with our service type, browses the type, and prints one JSON line per change:
{"event": "registered"}, {"event": "found", "name", "txt", "addresses", "port"},
{"event": "removed", "name"}. Withdraws its service and exits when standard input closes.
"""

import json
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

SERVICE = "_vantrel._tcp.local."
lock = threading.Lock()


def say(**event):
    with lock:
        print(json.dumps(event), flush=True)


def main():
    address = sys.argv[1]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    info = ServiceInfo(SERVICE, "Zed." + SERVICE, addresses=[socket.inet_aton(address)], port=5051,
                       properties={"name": "Zed", "os": "Python", "v": "1"}, server="zed-peer.local.")
    zc.register_service(info)
    say(event="registered")

    def changed(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Removed:
            say(event="removed", name=name)
            return
        found = zeroconf.get_service_info(service_type, name, timeout=3000)
        if found is None:
            say(event="unresolved", name=name)
            return
        txt = {k.decode(errors="replace"): (v.decode(errors="replace") if v is not None else None)
               for k, v in found.properties.items()}
        say(event="found", name=name, txt=txt, addresses=found.parsed_addresses(), port=found.port)

    browser = ServiceBrowser(zc, SERVICE, handlers=[changed])
    sys.stdin.read()  # until the test closes it
    browser.cancel()
    zc.unregister_service(info)
    zc.close()
    say(event="bye")


if __name__ == "__main__":
    main()
