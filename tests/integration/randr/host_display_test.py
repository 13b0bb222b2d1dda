#!/usr/bin/python3
"""A Host on a headless Xorg with the dummy video driver, as its user meets it: the
virtual display submenu offers the presets; choosing "1920 x 1080" makes the screen
3840 x 2160 and the bridge status says "1920x1080 HiDPI"; switching to the Sender
role puts the screen back and the status says "Off" when the Host role returns.
Runs in a network namespace of its own (see CMakeLists.txt): the Host's fixed ports.

Usage: host_display_test.py <kestrowin executable> <work dir>
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "two_machines"))
from host_ports import bridge_status  # noqa: E402
from machines import (TESTENV, Failure, Process, Tray, expect, fresh_home,  # noqa: E402
                      test_main, wait_for)

ROOT_MENU = "Headless HiDPI Virtual Display (No Dummy Plug)"
PRESET = "1920 x 1080 HiDPI (1080p Crisp)"
PRESETS = ["Off (Use Physical Monitor)", "1470 x 956 HiDPI (MacBook Air 16:10)",
           "1728 x 1117 HiDPI (MacBook Pro 16:10)", PRESET,
           "2560 x 1440 HiDPI (QHD Crisp)"]


def main(exe, work):
    exe = os.path.realpath(exe)
    shutil.rmtree(work, ignore_errors=True)
    home = fresh_home(os.path.join(work, "home"), ["KestrowinRole=1"])
    xorg, bus, pulse = (os.path.join(work, d) for d in ("xorg", "bus", "pulse"))
    starts = [[os.path.join(TESTENV, "xorg-dummy"), "start", xorg],
              [os.path.join(TESTENV, "session-bus"), "start", bus, "--sni"],
              [os.path.join(TESTENV, "pulse"), "start", pulse, "Host"]]
    stops = [[os.path.join(TESTENV, "pulse"), "stop", pulse],
             [os.path.join(TESTENV, "session-bus"), "stop", bus],
             [os.path.join(TESTENV, "xorg-dummy"), "stop", xorg]]
    program = tray = None
    try:
        for args in starts:
            subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
        display = subprocess.run([os.path.join(TESTENV, "xorg-dummy"), "display", xorg],
                                 check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
        with open(os.path.join(bus, "address")) as f:
            bus_address = f.read().strip()
        x_env = dict(os.environ, DISPLAY=display)

        def geometry():
            out = subprocess.run(["xdotool", "getdisplaygeometry"], env=x_env,
                                 stdout=subprocess.PIPE, text=True).stdout
            return out.strip()
        before = geometry()

        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb",
                   DBUS_SESSION_BUS_ADDRESS=bus_address,
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s/no-system-bus" % work,
                   PULSE_SERVER="unix:%s/Host/native" % pulse, **home)
        log = open(os.path.join(work, "kestrowin.log"), "wb")
        program = Process([exe], env=env, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        tray = Tray(bus_address, program.pid)
        wait_for(tray.item, 15, "the Host's tray item never appeared")
        wait_for(lambda: bridge_status() is not None, 10, "the Host's bridge never answered")

        rows = wait_for(lambda: tray.submenu(ROOT_MENU), 5, "no '%s' row" % ROOT_MENU)
        expect(rows.labels() == PRESETS, "the submenu offers %s" % rows.labels())
        tray.click(PRESET, submenu=ROOT_MENU)
        wait_for(lambda: (bridge_status() or {}).get("virtualDisplay") == "1920x1080 HiDPI", 10,
                 "the bridge status says %s" % bridge_status())
        expect(geometry() == "3840 2160", "the screen is %s, not 3840 2160" % geometry())
        # No Avahi daemon on this test's buses: that comes first in the headline (the
        # display's own headline is in the state table of the unit tests).
        wait_for(lambda: tray.headline() ==
                 "Host Companion: Ready by Address Only (Avahi Not Running)", 5,
                 "the headline reads '%s'" % tray.headline())
        checked = [row.label for row in tray.submenu(ROOT_MENU).rows if row.checked]
        expect(checked == [PRESET], "the marks are on %s" % checked)
        print("host display: preset chosen, screen 3840 2160, status 1920x1080 HiDPI", flush=True)

        tray.click("Sender (Laptop Mic + Clipboard -> Remote Host)")
        wait_for(lambda: geometry() == before, 10,
                 "the screen stayed %s after the Sender role, not %s" % (geometry(), before))
        tray.click("Host Receiver (Headless Computer)")
        wait_for(lambda: (bridge_status() or {}).get("virtualDisplay") == "Off", 10,
                 "back in the Host role the status says %s" % bridge_status())
        checked = [row.label for row in tray.submenu(ROOT_MENU).rows if row.checked]
        expect(checked == [PRESETS[0]], "back in the Host role the marks are on %s" % checked)
        print("host display: the Sender role put the screen back to %s" % before, flush=True)
    except Failure:
        if program:
            with open(os.path.join(work, "kestrowin.log"), errors="replace") as f:
                sys.stderr.write("--- the Host's log:\n" + f.read()[-3000:])
        raise
    finally:
        if tray:
            tray.close()
        if program:
            program.stop()
        for args in stops:
            subprocess.run(args, stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    test_main(__doc__, "host display", main)
