#!/usr/bin/python3
"""What a user is told when something the program needs is missing, as a table:
each case starts the program in a world with one thing wrong and looks for its one
line on standard error, and the exit status or that the rest still works (a
failing service never stops the others). Runs in a network namespace of its own
(see CMakeLists.txt): the Host's fixed ports.

  no desktop           no display and no --headless: one sentence, exit 1, no abort
  no sound server      a headless Host: the line, and the bridge still answers
  bridge port taken    a headless Host: the line, and the audio port is still taken
  no tray host         on an X desktop without a tray: the line, the program runs
  ctrl-c on a terminal a headless Host on a sound server without "BlackHole 2ch" and
                       no system bus: no advice to click, what the missing logind
                       and Avahi mean, and a Ctrl-C that ends it and its sound server
                       together ends on a clean line, exit 0

Usage: startup_errors_test.py <kestrowin executable> <work dir>
"""
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "two_machines"))
from host_ports import AUDIO_PORT, BRIDGE_PORT, bridge_status, port_held  # noqa: E402
from machines import (TESTENV, Process, expect, fresh_home, test_main, wait_for,  # noqa: E402
                      wait_until)

NO_DESKTOP = "kestrowin: no desktop to show the tray icon on"
NO_SOUND = "kestrowin: sound server: cannot connect"
BRIDGE_TAKEN = "kestrowin: bridge cannot use TCP port 18996"
NO_TRAY = "kestrowin: no system tray on this desktop yet"
NO_LOGIND = "kestrowin: the machine may sleep: no logind inhibitor"
NO_AVAHI = "kestrowin: Host Companion: Ready by Address Only (Avahi Not Running)"


class World:
    """A fresh home for one case; the program's output in a file."""

    def __init__(self, work, name):
        self.dir = os.path.join(work, name)
        home = fresh_home(self.dir, ["KestrowinRole=1"])
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        self.env.update(home,
                        DBUS_SESSION_BUS_ADDRESS="unix:path=%s/no-session-bus" % self.dir,
                        DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s/no-system-bus" % self.dir,
                        PULSE_SERVER="unix:%s/no-sound-server" % self.dir)
        self.log = os.path.join(self.dir, "log")

    def start(self, exe, *args):
        with open(self.log, "wb") as log:
            return Process([exe] + list(args), env=self.env, stdout=log, stderr=subprocess.STDOUT)

    def said(self, line):
        with open(self.log, errors="replace") as f:
            return line in f.read()

    def output(self):
        with open(self.log, errors="replace") as f:
            return f.read()


def no_desktop(exe, world):
    program = world.start(exe)
    status = program.wait(15)
    expect(status == 1, "exit status %s, not 1:\n%s" % (status, world.output()))
    expect(world.said(NO_DESKTOP), "no sentence about the desktop:\n%s" % world.output())


def no_sound_server(exe, world):
    program = world.start(exe, "--headless")
    try:
        wait_for(lambda: world.said(NO_SOUND), 15, "no line about the sound server:\n%s"
                 % world.output())
        wait_for(lambda: bridge_status(timeout=2) is not None, 15,
                 "the bridge did not answer without a sound server")
        with open(world.log, errors="replace") as f:
            expect(f.read().count(NO_SOUND) == 1, "the line came more than once")
    finally:
        program.stop()


def bridge_port_taken(exe, world):
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("0.0.0.0", BRIDGE_PORT))
    holder.listen(1)
    pulse = os.path.join(world.dir, "pulse")
    subprocess.run([os.path.join(TESTENV, "pulse"), "start", pulse, "Host"], check=True,
                   stdout=subprocess.DEVNULL)
    world.env["PULSE_SERVER"] = "unix:%s/Host/native" % pulse
    program = world.start(exe, "--headless")
    try:
        wait_for(lambda: world.said(BRIDGE_TAKEN), 15, "no line about the bridge port:\n%s"
                 % world.output())
        wait_for(lambda: port_held(socket.SOCK_DGRAM, AUDIO_PORT), 15,
                 "the audio receiver stopped with the bridge")
        expect(program.running(), "the program ended")
    finally:
        program.stop()
        holder.close()
        subprocess.run([os.path.join(TESTENV, "pulse"), "stop", pulse], stdout=subprocess.DEVNULL)


def no_tray_host(exe, world):
    desktop = os.path.join(world.dir, "x11")
    subprocess.run([os.path.join(TESTENV, "x11"), "start", desktop], check=True,
                   stdout=subprocess.DEVNULL)
    try:
        with open(os.path.join(desktop, "display")) as f:
            world.env["DISPLAY"] = f.read().strip()
        program = world.start(exe)
        try:
            wait_for(lambda: world.said(NO_TRAY), 15, "no line about the tray:\n%s"
                     % world.output())
            expect(not wait_until(lambda: not program.running(), 1), "the program ended")
        finally:
            program.stop()
    finally:
        subprocess.run([os.path.join(TESTENV, "x11"), "stop", desktop], stdout=subprocess.DEVNULL)


def ctrl_c_on_a_terminal(exe, world):
    pulse = os.path.join(world.dir, "pulse")
    subprocess.run([os.path.join(TESTENV, "pulse"), "start-bare", pulse, "Host"], check=True,
                   stdout=subprocess.DEVNULL)
    try:
        world.env["PULSE_SERVER"] = "unix:%s/Host/native" % pulse
        program = world.start(exe, "--headless")
        try:
            wait_for(lambda: world.said("Host Companion: Ready"), 20,
                     "the Host never got ready:\n%s" % world.output())
            expect(world.said(NO_LOGIND), "nothing said about sleep:\n%s" % world.output())
            expect(world.said(NO_AVAHI), "nothing said about Avahi:\n%s" % world.output())
            expect("Click" not in world.output(), "advice to click on a terminal:\n%s"
                   % world.output())
            # The terminal's Ctrl-C reaches the whole foreground group, the sound server
            # first here.
            with open(os.path.join(pulse, "Host", "pid")) as f:
                os.kill(int(f.read()), signal.SIGINT)
            os.kill(program.pid, signal.SIGINT)
            status = program.wait(15)
            expect(status == 0, "exit status %s after Ctrl-C:\n%s" % (status, world.output()))
            expect(NO_SOUND not in world.output(), "a line about the sound server after Ctrl-C:\n%s"
                   % world.output())
        finally:
            program.stop()
    finally:
        subprocess.run([os.path.join(TESTENV, "pulse"), "stop", pulse], stdout=subprocess.DEVNULL)


CASES = [("no desktop", no_desktop), ("no sound server", no_sound_server),
         ("bridge port taken", bridge_port_taken), ("no tray host", no_tray_host),
         ("ctrl-c on a terminal", ctrl_c_on_a_terminal)]


def main(exe, work):
    exe = os.path.realpath(exe)
    for name, case in CASES:
        started = time.monotonic()
        case(exe, World(work, name.replace(" ", "-")))
        print("startup errors: %s: told (%.1f s)" % (name, time.monotonic() - started), flush=True)


if __name__ == "__main__":
    test_main(__doc__, "startup errors", main)
