"""The real program as a Host keeps the machine awake through logind: one
sleep:idle "block" inhibitor with the Host's reason while it runs, none once it
has quit. logind is python3-dbusmock's template on a private system bus; the
desktop, session bus and sound server are the test environments' own
(scripts/testenv). Every process started here is stopped by its PID.

    host_keep_awake_test.py <kestrowin> <work dir>
"""
import os
import shutil
import signal
import subprocess
import sys
import time

import dbus

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "two_machines"))
from machines import fresh_home, wait_until  # noqa: E402

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
TESTENV = os.path.join(ROOT, "scripts", "testenv")
REASON = "Kestrowin Host Keep-Awake (Prevent Headless Host Sleep)"
HOST_INHIBITOR = ("sleep:idle", "Kestrowin", REASON, "block")

SYSTEM_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


def inhibitors(address):
    """logind's inhibitors as (what, who, why, mode), or None when it cannot be asked."""
    try:
        bus = dbus.bus.BusConnection(address)
        try:
            manager = bus.get_object("org.freedesktop.login1", "/org/freedesktop/login1")
            listed = manager.ListInhibitors(dbus_interface="org.freedesktop.login1.Manager",
                                            timeout=5)
            return [tuple(str(field) for field in entry[:4]) for entry in listed]
        finally:
            bus.close()
    except dbus.exceptions.DBusException:
        return None


def main(exe, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    x11, session, pulse = (os.path.join(work, name) for name in ("x11", "session-bus", "pulse"))
    address = "unix:path=%s/system-bus" % work
    started = []
    program_log = os.path.join(work, "kestrowin.log")
    try:
        subprocess.run([os.path.join(TESTENV, "x11"), "start", x11, "--tray"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([os.path.join(TESTENV, "session-bus"), "start", session],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run([os.path.join(TESTENV, "pulse"), "start", pulse, "Host"], check=True,
                       stdout=subprocess.DEVNULL)

        with open(os.path.join(work, "system.conf"), "w") as f:
            f.write(SYSTEM_CONF % address)
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(subprocess.Popen(
            ["dbus-daemon", "--config-file=" + os.path.join(work, "system.conf"), "--nofork",
             "--nopidfile"], **quiet))
        mock_env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
        started.append(subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template",
                                         "logind"], env=mock_env, **quiet))
        if wait_until(lambda: inhibitors(address) is not None, 10) is None:
            raise AssertionError("the mock logind did not start")

        home = os.path.join(work, "home")
        home_env = fresh_home(home, ["KestrowinRole=1"], cache=True)
        with open(os.path.join(x11, "display")) as f:
            display = f.read().strip()
        with open(os.path.join(session, "address")) as f:
            session_address = f.read().strip()
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
                            "QT_QPA_PLATFORMTHEME", "PULSE_SINK", "PULSE_SOURCE")}
        env.update(DISPLAY=display, QT_QPA_PLATFORM="xcb",
                   DBUS_SESSION_BUS_ADDRESS=session_address, DBUS_SYSTEM_BUS_ADDRESS=address,
                   PULSE_SERVER="unix:%s/Host/native" % pulse, **home_env)
        # Under ThreadSanitizer: Qt's D-Bus connection thread hands data over
        # through Qt's and libdbus' own (uninstrumented) locking, which the
        # sanitizer cannot see; the program's own code stays checked.
        tsan = os.environ.get("TSAN_OPTIONS")
        env["TSAN_OPTIONS"] = (tsan + ":" if tsan else "") + "ignore_noninstrumented_modules=1"
        with open(program_log, "wb") as log:
            program = subprocess.Popen([exe], env=env, cwd=home, stdout=log,
                                       stderr=subprocess.STDOUT)
        started.append(program)

        held = wait_until(lambda: inhibitors(address) == [HOST_INHIBITOR], 15)
        if not held:
            raise AssertionError("the Host holds %r, not one %r" % (inhibitors(address),
                                                                   HOST_INHIBITOR))
        # Ticks and the start-up's later steps take no second one.
        time.sleep(2)
        if inhibitors(address) != [HOST_INHIBITOR]:
            raise AssertionError("two seconds later the Host holds %r" % (inhibitors(address),))

        if stop(program) != 0:
            raise AssertionError("the Host did not quit cleanly: %r" % program.returncode)
        if not wait_until(lambda: inhibitors(address) == [], 5):
            raise AssertionError("after quitting the Host still holds %r" % (inhibitors(address),))
        print("host_keep_awake: the Host held one inhibitor while it ran")
        return 0
    except (AssertionError, subprocess.CalledProcessError) as failure:
        print("host_keep_awake: FAILED: %s" % failure, file=sys.stderr)
        if os.path.exists(program_log):
            with open(program_log, errors="replace") as f:
                sys.stderr.write("--- the program's log:\n%s---\n" % f.read()[-3000:])
        return 1
    finally:
        for process in reversed(started):
            stop(process)
        for script, target in (("pulse", pulse), ("session-bus", session), ("x11", x11)):
            subprocess.run([os.path.join(TESTENV, script), "stop", target],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main(sys.argv[1], sys.argv[2]))
