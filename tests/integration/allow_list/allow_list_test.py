#!/usr/bin/python3
"""The peer allow-list on the wire: a headless Host in a network namespace whose
loopback also carries a public address (198.51.100.7, a documentation range). A
bridge request from that address is closed without a byte and its datagrams
never make the Host report audio, while the same from 127.0.0.1 is served; with
"AllowedPeers=198.51.100.0/24" the public address is served too.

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
    subprocess.run(["ip", "addr", "add", PUBLIC + "/32", "dev", "lo"], check=True)
    for allowed in (None, "198.51.100.0/24"):
        program, pulse, said = run_host(exe, os.path.join(work, "widened" if allowed else "default"),
                                        allowed)
        try:
            wait_for(lambda: len(bridge_reply("127.0.0.1", REPLY_TIMEOUT)) > 16, 15,
                     "the bridge never answered")
            public = bridge_reply(PUBLIC, REPLY_TIMEOUT)
            stream(PUBLIC, 1.5)
            heard_public = wait_until(lambda: said(RECEIVING), 2)
            if allowed:
                expect(len(public) > 16 and public[9] == 1, "a widened list refused the peer")
                expect(heard_public, "a widened list dropped the peer's audio")
            else:
                expect(public == b"", "a refused peer got %d bytes" % len(public))
                expect(not heard_public, "a refused peer's audio was taken")
                stream("127.0.0.1", 1.5)
                wait_for(lambda: said(RECEIVING), 5, "audio from loopback was not taken")
            print("allow list: %s: %s %s" % (allowed or "default", PUBLIC,
                                              "served" if allowed else "refused"), flush=True)
        finally:
            program.stop()
            subprocess.run([os.path.join(TESTENV, "pulse"), "stop", pulse],
                           stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    test_main(__doc__, "allow list", main)
