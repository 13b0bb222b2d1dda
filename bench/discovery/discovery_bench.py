#!/usr/bin/python3
"""How fast a Sender finds a Host and is heard by it, on simulated machines that
share one link (tests/integration/two_machines/machines.py): a Sender (a) and a
Host (b), each with its own Avahi daemon, sound server, desktop and tray, and a
third namespace (c) for the baseline. Each repetition:

  kestrowin  a fresh Sender (Always Stream, its microphone fed a steady tone)
             browses; then a Host starts. Measured from the Host's start: its
             row appears in the Sender's "Target Remote Host" submenu (listed),
             the Sender streams to it (chosen: resolved and made the destination);
             and from "chosen" to the first sound in the Host's "BlackHole 2ch"
             (first audio). Then the Host quits: until its row is gone (removed).
  baseline   python3-zeroconf, a stack that shares no code with Avahi, publishes
             a record from c while avahi-browse browses through the Sender
             machine's daemon, the kind of browser the Sender's discovery rests
             on. Measured from the publisher's start: listed ('+'), resolved
             ('='); from its goodbye: removed ('-').

The two alternate, so both meet the same machine. Prints the medians, ratios
against the baseline and against the goals (listed <= 2 s, first audio <= 1 s).
Never fails on a figure; exits 1 only when a run could not be measured.

Usage: bench/discovery/discovery_bench.py <kestrowin executable> [repetitions (5)]
Runs as root (namespaces); scripts/test runs it in a network namespace of its own.
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration", "two_machines"))
from machines import (RATE, SEARCHING, TARGETS, Failure, Machines, Process,  # noqa: E402
                      benchmark_arguments, median, wait_until)

ZEROCONF_PEER = os.path.join(ROOT, "tests", "integration", "avahi", "zeroconf_peer.py")
POLL = 0.01       # seconds between looks at a tray or a tool's output
SETTLE = 1.0      # a browser runs this long before anything is published
TIMEOUT = 15.0    # for any one step


class Tone:
    """A steady 440 Hz tone into the Sender machine's fake microphone, for as long
    as the run lasts (pacat paces the writes)."""

    def __init__(self, machines, machine):
        self.process = machines.start(machine.pulse_tool(
            "pacat", "-d", "MicFeed", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
            stdin=subprocess.PIPE))
        t = numpy.arange(RATE) / RATE
        self.second = (numpy.sin(2 * numpy.pi * 440 * t) * 0.3 * 32767).astype("<i2").tobytes()
        threading.Thread(target=self.feed, daemon=True).start()

    def feed(self):
        try:
            while True:
                self.process.popen.stdin.write(self.second)
                self.process.popen.stdin.flush()
        except (OSError, ValueError):
            pass


class Ear:
    """What the Host machine's "BlackHole 2ch" plays, read 10 ms at a time: the
    time the first sound came after arm()."""

    def __init__(self, machines, machine):
        self.process = machines.start(machine.pulse_tool(
            "parec", "-d", "BlackHole_2ch.monitor", "--raw", "--format=s16le", "--rate=48000",
            "--channels=2", "--latency-msec=10", stdout=subprocess.PIPE))
        self.lock = threading.Lock()
        self.armed = False
        self.heard_at = None
        self.bytes = 0
        threading.Thread(target=self.listen, daemon=True).start()

    def listen(self):
        stream = self.process.popen.stdout
        while True:
            chunk = stream.read1(1920) if hasattr(stream, "read1") else stream.read(1920)
            if not chunk:
                return
            now = time.monotonic()
            loud = numpy.any(numpy.frombuffer(chunk[:len(chunk) // 2 * 2], dtype="<i2"))
            with self.lock:
                self.bytes += len(chunk)
                if self.armed and loud and self.heard_at is None:
                    self.heard_at = now

    def arm(self):
        with self.lock:
            self.armed, self.heard_at = True, None

    def heard(self):
        with self.lock:
            return self.heard_at

    def running(self):
        with self.lock:
            return self.bytes > 0


def kestrowin_once(machines, exe, ear, index):
    """One start of a Host seen by a fresh Sender: listed, chosen, first audio,
    removed (seconds)."""
    sender_machine, host_machine = machines["sender"], machines["host"]
    name = "bench-host-%d" % index
    sender = sender_machine.launch(exe, ["KestrowinRole=0", "SenderTriggerMode=1"], "laptop")
    host = None
    try:
        def searching():
            targets = sender.tray.submenu(TARGETS)
            return targets and targets.labels()[:1] == [SEARCHING]
        if not wait_until(searching, TIMEOUT):
            raise Failure("the Sender never showed '%s'" % SEARCHING)
        time.sleep(SETTLE)
        ear.arm()

        start = time.monotonic()
        host = host_machine.launch(exe, ["KestrowinRole=1"], name)
        listed = chosen = None
        deadline = start + TIMEOUT
        while chosen is None and time.monotonic() < deadline:
            targets = sender.tray.submenu(TARGETS)
            now = time.monotonic()
            if listed is None and targets and name in targets.labels():
                listed = now
            if sender.tray.headline() == "48kHz Streaming -> " + name:
                chosen = time.monotonic()
                listed = listed or chosen
            time.sleep(POLL)
        if chosen is None:
            raise Failure("the Sender did not stream to %s within %.0f s" % (name, TIMEOUT))
        if not wait_until(lambda: ear.heard() is not None, TIMEOUT, POLL):
            raise Failure("the Host heard nothing within %.0f s" % TIMEOUT)
        heard = ear.heard()

        host.tray.click("Quit Kestrowin")
        quit_at = time.monotonic()
        def gone():
            targets = sender.tray.submenu(TARGETS)
            return targets and name not in targets.labels()
        if not wait_until(gone, TIMEOUT, POLL):
            raise Failure("%s stayed in the Sender's list after it quit" % name)
        removed = time.monotonic() - quit_at
        return listed - start, chosen - start, max(0.0, heard - chosen), removed
    finally:
        if host:
            host.stop()
        sender.stop()


def baseline_once(machines, index):
    """python3-zeroconf publishing from c, avahi-browse on the Sender's machine:
    listed, resolved, removed (seconds)."""
    sender_machine = machines["sender"]
    name = "zeroconf-peer-%d" % index
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s/bus" % sender_machine.avahi_dir)
    browser = machines.start(Process(["avahi-browse", "-prk", "_kestrowin._udp"], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      text=True, bufsize=1))
    lines = []
    def read():
        for line in browser.popen.stdout:
            lines.append((time.monotonic(), line.rstrip("\n").split(";")))
    threading.Thread(target=read, daemon=True).start()
    publisher = None
    try:
        time.sleep(SETTLE)
        def first(kind):
            for at, fields in list(lines):
                if fields[0] == kind and len(fields) > 3 and fields[3] == name:
                    return at
            return None
        start = time.monotonic()
        publisher = Process(["nsenter", "-t", machines.lan.holder("c"), "-n", "/usr/bin/python3",
                             ZEROCONF_PEER, "publish", "10.77.0.3", "_kestrowin._udp", name,
                             "45000"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: first("="), TIMEOUT, POLL):
            raise Failure("avahi-browse never resolved %s" % name)
        listed, resolved = first("+") - start, first("=") - start
        publisher.popen.send_signal(signal.SIGTERM)
        gone_at = time.monotonic()
        if not wait_until(lambda: first("-"), TIMEOUT, POLL):
            raise Failure("avahi-browse never saw %s go" % name)
        return listed, resolved, first("-") - gone_at
    finally:
        if publisher:
            publisher.stop()
        browser.stop()


def main(argv):
    arguments = benchmark_arguments(argv, __doc__)
    if not arguments:
        return 2
    exe, repetitions = arguments
    # Short: unix sockets live under it.
    work = tempfile.mkdtemp(prefix="kw-disc-", dir="/tmp")
    layout = {"sender": ("a", "Sender"), "host": ("b", "Host")}
    ours, base = [], []
    try:
        with Machines(work, layout, third=True) as machines:
            Tone(machines, machines["sender"])
            ear = Ear(machines, machines["host"])
            if not wait_until(ear.running, TIMEOUT):
                raise Failure("the Host's BlackHole monitor delivers nothing")
            for i in range(repetitions):
                base.append(baseline_once(machines, i))
                ours.append(kestrowin_once(machines, exe, ear, i))
                print("discovery_bench: repetition %d: baseline %s, kestrowin %s"
                      % (i + 1, " ".join("%.3f" % x for x in base[-1]),
                         " ".join("%.3f" % x for x in ours[-1])), flush=True)
    except Failure as failure:
        print("discovery_bench: %s" % failure, file=sys.stderr)
    finally:
        subprocess.run(["rm", "-rf", work])

    print("discovery_bench: %d of %d repetitions; seconds, median [min .. max]"
          % (len(ours), repetitions))
    def column(rows, i):
        return [row[i] for row in rows]
    def figure(values):
        if not values:
            return "%-25s" % "  -"
        return "%6.3f [%.3f .. %.3f]" % (median(values), min(values), max(values))
    print("%-10s  %-25s %-25s %-25s %s" % ("", "listed", "resolved, chosen", "first audio",
                                          "removed"))
    print("%-10s  %s %s %-25s %s" % ("baseline", figure(column(base, 0)), figure(column(base, 1)),
                                    "  -", figure(column(base, 2))))
    print("%-10s  %s %s %s %s" % ("kestrowin", figure(column(ours, 0)), figure(column(ours, 1)),
                                 figure(column(ours, 2)), figure(column(ours, 3))))
    if ours and base:
        listed, chosen, audio, removed = (median(column(ours, i)) for i in range(4))
        print("kestrowin / baseline: listed %.2fx, chosen %.2fx, removed %.2fx"
              % (listed / median(column(base, 0)), chosen / median(column(base, 1)),
                 removed / median(column(base, 2))))
        print("kestrowin / goal: listed %.2fx of 2 s, first audio %.2fx of 1 s"
              % (listed / 2.0, audio / 1.0))
    return 0 if len(ours) == repetitions and len(base) == repetitions else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
