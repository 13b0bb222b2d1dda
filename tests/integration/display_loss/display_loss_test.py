#!/usr/bin/python3
"""The X server goes away under a running program, in each role: the program runs
its termination and exits 0, and the Host's audio and bridge ports are free again.
Runs in a network namespace of its own (see CMakeLists.txt), so the fixed ports
and a system bus it does not have keep it apart from everything else.

Usage: display_loss_test.py <kestrowin executable> <work dir>
"""
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "two_machines"))
from host_ports import AUDIO_PORT, BRIDGE_PORT, port_held  # noqa: E402
from machines import TESTENV, Failure, Process, expect, fresh_home, test_main, wait_for  # noqa: E402

PORTS = ((socket.SOCK_DGRAM, AUDIO_PORT), (socket.SOCK_STREAM, BRIDGE_PORT))


def run_role(exe, work, role):
    home = os.path.join(work, role)
    home_env = fresh_home(home, ["KestrowinRole=%d" % (1 if role == "host" else 0)])
    desktop = os.path.join(home, "x11")
    # With a tray host: the icon window it embeds says the program is up.
    subprocess.run([os.path.join(TESTENV, "x11"), "start", desktop, "--tray"], check=True,
                   stdout=subprocess.DEVNULL)
    program = None
    try:
        with open(os.path.join(desktop, "display")) as f:
            display = f.read().strip()
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", **home_env,
                   DBUS_SESSION_BUS_ADDRESS="unix:path=%s/no-session-bus" % home,
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s/no-system-bus" % home,
                   PULSE_SERVER="unix:%s/no-sound-server" % home)
        log = open(os.path.join(home, "log"), "wb")
        program = Process([exe], env=env, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        # Up: its tray icon is on the X server (the Host's ports taken as well).
        def up():
            mine = subprocess.run(["xdotool", "search", "--pid", str(program.pid)],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            ports = role != "host" or all(port_held(k, p) for k, p in PORTS)
            return program.running() and mine.returncode == 0 and ports
        wait_for(up, 15, "the %s never came up" % role)
        # The desktop goes: its script stops the X server by its recorded PID.
        subprocess.run([os.path.join(TESTENV, "x11"), "stop", desktop], check=True)
        status = program.wait(10)
        with open(os.path.join(home, "log"), errors="replace") as f:
            text = f.read()
        expect(status is not None, "the %s still runs 10 s after the X server went" % role)
        expect(status == 0, "the %s exited with %s:\n%s" % (role, status, text[-2000:]))
        expect(not any(port_held(k, p) for k, p in PORTS),
               "a port stayed taken after the %s ended" % role)
        print("display loss: the %s ran its termination and exited 0" % role, flush=True)
    finally:
        if program:
            program.stop()
        subprocess.run([os.path.join(TESTENV, "x11"), "stop", desktop], stdout=subprocess.DEVNULL)


def main(exe, work):
    exe = os.path.realpath(exe)
    for role in ("host", "sender"):
        run_role(exe, work, role)


if __name__ == "__main__":
    test_main(__doc__, "display loss", main)
