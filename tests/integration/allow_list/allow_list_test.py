#!/usr/bin/python3
"""The peer allow-list on the wire: a headless Host in a network namespace whose
loopback also carries a public address (198.51.100.7, a documentation range). A
bridge request from that address is closed without a byte and its datagrams
never make the Host report audio, while the same from 127.0.0.1 is served; with
"AllowedPeers=198.51.100.0/24" the public address is served too.

Usage: allow_list_test.py <kestrowin executable> <work dir>   (in its own netns)
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "two_machines"))
from machines import TESTENV, Process, expect, test_main, wait_for, wait_until  # noqa: E402

PUBLIC = "198.51.100.7"
RECEIVING = "Host Mode: Receiving Live 48kHz Studio Voice"


def bridge_reply(source):
    """The bytes the bridge sends back to a status request from `source`."""
    with socket.socket() as s:
        s.settimeout(5)
        s.bind((source, 0))
        try:
            s.connect((source if source == PUBLIC else "127.0.0.1", 18996))
            s.sendall(b"20GDRBWK" + struct.pack("!BBHI", 1, 0, 0, 0))
        except OSError:
            return b""
        data = b""
        try:
            while chunk := s.recv(65536):
                data += chunk
        except OSError:
            pass
        return data


def stream(source, seconds):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        for seq in range(1, int(seconds * 100) + 1):
            payload = struct.pack("<480h", *([6000, -6000] * 240))
            s.sendto(b"2NIWRTSK" + struct.pack("<II", seq, 48000) + payload,
                     (source if source == PUBLIC else "127.0.0.1", 18995))
            time.sleep(0.01)


def run_host(exe, work, allowed):
    shutil.rmtree(work, ignore_errors=True)
    for sub in ("home", "config/Quorvane", "runtime"):
        os.makedirs(os.path.join(work, sub))
    os.chmod(os.path.join(work, "runtime"), 0o700)
    with open(os.path.join(work, "config/Quorvane/Kestrowin.ini"), "w") as f:
        f.write("[General]\nKestrowinRole=1\n" + ("AllowedPeers=%s\n" % allowed if allowed else ""))
    pulse = os.path.join(work, "pulse")
    subprocess.run([os.path.join(TESTENV, "pulse"), "start", pulse, "Host"], check=True,
                   stdout=subprocess.DEVNULL)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=os.path.join(work, "home"), XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_RUNTIME_DIR=os.path.join(work, "runtime"),
               PULSE_SERVER="unix:%s/Host/native" % pulse,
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
            wait_for(lambda: len(bridge_reply("127.0.0.1")) > 16, 15, "the bridge never answered")
            public = bridge_reply(PUBLIC)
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
