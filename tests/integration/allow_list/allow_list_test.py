#!/usr/bin/python3
"""The peer allow-list on the wire: a headless Host in a network namespace whose
loopback also carries a public address (198.51.100.7, a documentation range) and
a private one (10.0.0.7). A bridge request from a refused address is closed
without a byte and its datagrams never make the Host report audio, while a served
address gets an answer and its audio is taken. By default the public address is
refused; "AllowedPeers=203.0.113.0/24, 198.51.100.0/24" (an unquoted comma list,
which the settings file keeps as a list) serves it too; "only 198.51.100.0/24"
serves it and loopback but no longer the private address.

Usage: allow_list_test.py <kestrowin executable> <work dir>   (in its own netns)
"""
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "two_machines"))
from host_ports import AUDIO_PORT, audio_datagram, bridge_reply  # noqa: E402
from machines import (TESTENV, Process, expect, fresh_home, test_main, wait_for,  # noqa: E402
                      wait_until)

PUBLIC = "198.51.100.7"
PRIVATE = "10.0.0.7"
LOOPBACK = "127.0.0.1"

# (name, setting or None, {address: served})
CONFIGS = (
    ("default", None, {PUBLIC: False, PRIVATE: True, LOOPBACK: True}),
    ("widened", "203.0.113.0/24, 198.51.100.0/24", {PUBLIC: True, PRIVATE: True}),
    ("replaced", "only 198.51.100.0/24", {PUBLIC: True, PRIVATE: False, LOOPBACK: True}),
)
RECEIVING = "Host Mode: Receiving Live 48kHz Studio Voice"


REPLY_TIMEOUT = 5  # seconds


def stream(source, seconds):
    """Datagrams from the local address `source` to the Host on that address."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        for seq in range(1, int(seconds * 100) + 1):
            s.sendto(audio_datagram(seq, [6000, -6000] * 240), (source, AUDIO_PORT))
            time.sleep(0.01)


def run_host(exe, work, allowed):
    home = fresh_home(work, ["KestrowinRole=1"] + (["AllowedPeers=" + allowed] if allowed else []))
    pulse = os.path.join(work, "pulse")
    subprocess.run([os.path.join(TESTENV, "pulse"), "start", pulse, "Host"], check=True,
                   stdout=subprocess.DEVNULL)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(home, PULSE_SERVER="unix:%s/Host/native" % pulse,
               DBUS_SESSION_BUS_ADDRESS="unix:path=%s/no-session-bus" % work,
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s/no-system-bus" % work)
    log = os.path.join(work, "log")
    with open(log, "wb") as out:
        program = Process([exe, "--headless"], env=env, stdout=out, stderr=subprocess.STDOUT)

    def said(text):
        with open(log, errors="replace") as f:
            return text in f.read()
    return program, pulse, said


def main(exe, work):
    exe = os.path.realpath(exe)
    for address in (PUBLIC, PRIVATE):
        subprocess.run(["ip", "addr", "add", address + "/32", "dev", "lo"], check=True)
    for name, allowed, served in CONFIGS:
        program, pulse, said = run_host(exe, os.path.join(work, name), allowed)
        try:
            wait_for(lambda: len(bridge_reply(LOOPBACK, REPLY_TIMEOUT)) > 16, 15,
                     "the bridge never answered")
            for address, serve in served.items():
                reply = bridge_reply(address, REPLY_TIMEOUT)
                if serve:
                    expect(len(reply) > 16 and reply[9] == 1,
                           "%s: %s was refused" % (name, address))
                else:
                    expect(reply == b"", "%s: refused %s got %d bytes" % (name, address, len(reply)))
            # Audio from the refused addresses first: once any is taken the Host says so.
            for address in [a for a, serve in served.items() if not serve]:
                stream(address, 1.5)
                expect(not wait_until(lambda: said(RECEIVING), 2),
                       "%s: refused %s's audio was taken" % (name, address))
            heard_from = next(a for a, serve in served.items() if serve)
            stream(heard_from, 1.5)
            wait_for(lambda: said(RECEIVING), 5,
                     "%s: audio from %s was not taken" % (name, heard_from))
            print("allow list: %s: served %s, refused %s" % (
                name, " ".join(a for a, serve in served.items() if serve),
                " ".join(a for a, serve in served.items() if not serve) or "none"), flush=True)
        finally:
            program.stop()
            subprocess.run([os.path.join(TESTENV, "pulse"), "stop", pulse],
                           stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    test_main(__doc__, "allow list", main)
