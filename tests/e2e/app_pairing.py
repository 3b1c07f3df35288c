#!/usr/bin/python3
"""The whole app (offscreen) in one network namespace and vantrel-cli in another.

    app_pairing.py PATH_TO_APP_DRIVER PATH_TO_VANTREL_CLI

The app (192.168.77.2) pairs with the terminal peer (192.168.77.3) by the PC flow typed into
its own code panel: "Connect two PCs", "Enter Code", the terminal's connection code, "Next",
the verification code the terminal shows, Enter. While the terminal's TLS port is reset the
panel first asks whether to pair without encryption, and "Don't pair" pairs nothing. Both end
with each other in their share groups; the app's "Yes, Disconnect" tells the terminal. Then the
other way round: the terminal types the app's code and the verification code the app's sheet
shows. The terminal then crashes and starts again: it pairs again by code while the app still
lists it.

Needs root for the namespaces; without it the test says so and is skipped (exit 77).
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing of ours lands in the source tree
from tls_capture import RESET, nft  # noqa: E402
from two_hosts import ADDRESS_A, ADDRESS_B, check, error_of, reply, run_in_namespaces  # noqa: E402

TERMINAL_NAME = "Terminal B"


def shown_text(app, name):
    return reply(app.command("text " + name), "text")["text"]


def share_group(app):
    return reply(app.command("state"), "state")["shareGroup"]


def scenario(app, cli):
    ready_app = app.event("ready")
    ready_cli = cli.event("ready")
    check(ready_app["address"] == ADDRESS_A, f"the app serves on {ready_app['address']}")
    check(ready_cli["address"] == ADDRESS_B, f"the terminal serves on {ready_cli['address']}")
    check(ready_app["shownPayload"] == ready_app["payload"],
          f"the landing QR code reads {ready_app['shownPayload']!r}, not {ready_app['payload']!r}")
    cli.command("set name " + TERMINAL_NAME)

    # The app's code panel, as a user goes through it.
    app.command("click connectTwoPcsButton")
    check(shown_text(app, "connectionCode") == ready_app["codeText"], "the app's connection code")
    app.command("click enterCodeButton")
    check("disabled" in error_of(app.command("click mainButton")), "Next is disabled on an empty field")
    # Typed as the terminal shows it, in two groups: the gap is no part of the code.
    app.command("type codeField " + ready_cli["codeText"])
    # The terminal's TLS port is reset on the way: the panel asks before anything is paired, and
    # the answer with the focus, no, pairs nothing.
    nft(cli.namespace, RESET)
    try:
        app.command("click mainButton")
        app.command("wait plainQuestion visible true")
        question = shown_text(app, "plainQuestionText")
        check(question.startswith(f"could not set up an encrypted connection to {ADDRESS_B}; not paired"), question)
        app.command("click dontPairButton")
        app.event("toast", text=f"could not set up an encrypted connection to {ADDRESS_B}; not paired")
        check(share_group(app) == [], "paired although the answer was no")
    finally:
        nft(cli.namespace, "")
    app.command("click mainButton")
    shown = cli.event("verification")
    check(shown["name"] == ready_app["name"], f"the terminal shows the code for {shown['name']}")
    app.command("wait peerName text " + TERMINAL_NAME)
    check(shown_text(app, "headingText") == "Enter Verification code for ", "the second step's heading")
    wrong = "9999" if shown["code"] != "9999" else "8888"
    app.command("type codeField " + wrong)
    app.command("key Return")
    app.event("toast", text="incorrect code")
    app.command("type codeField " + shown["code"])
    app.command("key Return")  # Enter submits like the button
    app.command("wait-screen HomeScreen")
    app.event("toast", text=f"Paired with {TERMINAL_NAME}, encrypted")
    check(cli.event("joined", ipAddress=ADDRESS_A)["encrypted"] is True, "the terminal's joined line")
    check(share_group(app) == [{"name": TERMINAL_NAME, "ipAddress": ADDRESS_B}], "the app's share group")
    peers = reply(cli.command("peers"), "peers")["peers"]
    check([(p["name"], p["ipAddress"]) for p in peers] == [(ready_app["name"], ADDRESS_A)],
          f"the terminal's peers {peers}")

    # Leaving from the app's home screen (its device card, then the sheet) tells the terminal.
    app.command("click deviceCard")
    app.event("sheet", sheet="DisconnectFromAll")
    app.command("click disconnectAllButton")
    app.command("wait-screen IndexScreen")
    cli.event("left", ipAddress=ADDRESS_A)
    check(share_group(app) == [], "the app still has peers")

    # The other way round: the terminal types the app's code; the app shows the verification
    # code in a sheet of its own.
    reply(cli.command("pair " + ready_app["codeText"].replace(" ", "")), "paired")
    sheet = app.event("sheet", sheet="VerificationCode")
    check(sheet["name"] == TERMINAL_NAME, f"the app's sheet names {sheet['name']}")
    check(shown_text(app, "verificationCode") == sheet["code"], "the sheet shows the code")
    connected = reply(cli.command("verify " + sheet["code"]), "connected")
    check(connected["encrypted"] is True, f"connected {connected}")
    app.command("wait-screen HomeScreen")
    check(share_group(app) == [{"name": TERMINAL_NAME, "ipAddress": ADDRESS_B}], "the app's share group")
    app.event("toast", text=f"Paired with {TERMINAL_NAME}, encrypted")

    # The terminal crashes and starts again (same home, same identity): the app still lists it,
    # and it pairs again by code, which replaces its old entry.
    cli.crash_and_restart()
    cli.event("ready")
    check(share_group(app) == [{"name": TERMINAL_NAME, "ipAddress": ADDRESS_B}], "the app forgot the terminal")
    reply(cli.command("pair " + ready_app["codeText"].replace(" ", "")), "paired")
    sheet = app.event("sheet", sheet="VerificationCode")
    connected = reply(cli.command("verify " + sheet["code"]), "connected")
    check(connected["encrypted"] is True, f"connected again {connected}")
    app.event("toast", text=f"Paired with {TERMINAL_NAME}, encrypted")
    check(share_group(app) == [{"name": TERMINAL_NAME, "ipAddress": ADDRESS_B}], "the app's share group again")

    # The terminal quits: the app drops it and goes back to the landing screen.
    cli.close_input()
    cli.event("bye")
    app.command("wait-screen IndexScreen")
    check(share_group(app) == [], "the app kept the terminal that left")
    check(cli.process.wait(timeout=30) == 0, f"the terminal exited with {cli.process.returncode}")

    app.close_input()
    app.event("bye")
    check(app.process.wait(timeout=30) == 0, f"the app exited with {app.process.returncode}")
    # Coming back to the landing screen finds the server serving: no false alarm.
    toasts = [e["text"] for e in app.events if e["event"] == "toast"]
    check("unable to initialize connection" not in toasts, f"the app's toasts {toasts}")
    errors = [e for e in app.events if e["event"] == "error"]
    check(len(errors) == 1, f"unexpected driver errors: {errors}")  # only the disabled Next


def main():
    if len(sys.argv) != 3:
        print("usage: app_pairing.py PATH_TO_APP_DRIVER PATH_TO_VANTREL_CLI", file=sys.stderr)
        return 2
    driver, cli = (os.path.abspath(p) for p in sys.argv[1:])
    return run_in_namespaces("the app pairing test", [driver], [cli, "--json"], scenario,
                             "app pairing: the code panel pairs with a terminal peer, both ways, and both leave cleanly")


if __name__ == "__main__":
    sys.exit(main())
