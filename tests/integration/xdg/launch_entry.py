#!/usr/bin/python3
"""Launches a desktop entry the way a desktop session does (GLib's parser and
launcher) and waits for its program to end: exit 0 when it ran, 1 otherwise."""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
if info is None:
    print("not a valid desktop entry", file=sys.stderr)
    sys.exit(1)
pids = []
info.launch_uris_as_manager([], None, GLib.SpawnFlags.SEARCH_PATH | GLib.SpawnFlags.DO_NOT_REAP_CHILD,
                            None, None, lambda _info, pid, _data: pids.append(pid), None)
if not pids:
    sys.exit(1)
loop = GLib.MainLoop()
status = []
GLib.child_watch_add(GLib.PRIORITY_DEFAULT, pids[0], lambda _pid, st: (status.append(st), loop.quit()))
GLib.timeout_add_seconds(10, loop.quit)
loop.run()
sys.exit(0 if status and GLib.spawn_check_wait_status(status[0]) else 1)
