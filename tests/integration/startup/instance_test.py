#!/usr/bin/python3
"""One program per user session. A second start while one runs says so on
standard error, exits 1 and leaves the settings alone; after the first is killed
outright (its lock left behind as a file), the next start runs. The programs run
as Senders on Qt's offscreen platform: no display, no ports.

Usage: instance_test.py <kestrowin executable> <work dir>
"""
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "two_machines"))
from machines import SETTINGS, Process, expect, fresh_home, test_main, wait_for  # noqa: E402


def main(exe, work):
    exe = os.path.realpath(exe)
    home = fresh_home(work, ["KestrowinRole=0"])
    settings = os.path.join(work, SETTINGS)
    lock = os.path.join(work, "runtime", "kestrowin.lock")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(home, QT_QPA_PLATFORM="offscreen",
               DBUS_SESSION_BUS_ADDRESS="unix:path=%s/no-session-bus" % work,
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s/no-system-bus" % work,
               PULSE_SERVER="unix:%s/no-sound-server" % work)

    def holder():
        try:
            with open(lock) as f:
                return f.read().strip()
        except OSError:
            return ""

    def start():
        return Process([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    first = start()
    try:
        wait_for(lambda: holder() == str(first.pid), 15, "the first program never took the lock")
        with open(settings, "rb") as f:
            before = f.read()
        second = start()
        status = second.wait(15)
        err = second.popen.stderr.read()
        expect(status == 1, "the second program exited with %s" % status)
        expect("already running for this user (PID %d)" % first.pid in err,
               "the second program said: %r" % err)
        with open(settings, "rb") as f:
            expect(f.read() == before, "the second program changed the settings")
        expect(first.running(), "the first program did not keep running")
        print("instance: a second start said %r and exited 1" % err.strip(), flush=True)

        first.popen.send_signal(signal.SIGKILL)
        first.wait(10)
        expect(os.path.exists(lock), "the killed program's lock file is gone")
        third = start()
        try:
            wait_for(lambda: holder() == str(third.pid), 15,
                     "after a crash the next start did not run (lock names %s)" % holder())
            expect(third.running(), "the next start ended")
            print("instance: after SIGKILL the next start runs", flush=True)
        finally:
            third.stop()
    finally:
        first.stop()


if __name__ == "__main__":
    test_main(__doc__, "instance", main)
