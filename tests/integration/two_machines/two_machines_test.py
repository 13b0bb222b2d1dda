#!/usr/bin/python3
"""Two machines as a user sets them up: a Host and a Sender, each in a network
namespace of its own on one link, each with its own Avahi daemon, sound server,
desktop and tray (machines.py). Nothing but the role is configured: the Sender
must find the Host by DNS-SD and choose it by itself. Choosing "Always Stream
Microphone" in the Sender's tray must bring its microphone bit-exact into the
Host's "BlackHole 2ch" and make that the Host's input while audio arrives; muting
gives the Host its input back a few seconds later; a Host that quits leaves the
Sender's list.

Usage: two_machines_test.py <kestrowin executable> <work dir>   (as root)
"""
import os
import subprocess
import sys
import time

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machines import (RATE, SEARCHING, TARGETS, Failure, expect,  # noqa: E402
                      run_host_and_sender, test_main, wait_for, wait_until, write_wav)

HOST_NAME = "studio-host"
VIRTUAL_MIC = "BlackHole_2ch_in"
WINDOW = 480  # 10 ms, one datagram's worth

LEAD_SECONDS = 0.2    # a null sink that wakes garbles its first few milliseconds
SIGNAL_SECONDS = 2.0
TAIL_SECONDS = 30.0   # silence that keeps the Sender streaming until it is muted


def say(text):
    print("two machines: " + text, flush=True)


def test_signal():
    """White noise that repeats no 10 ms window: each one can be found on its own."""
    rng = numpy.random.default_rng(20240611)
    return rng.integers(-20000, 20000, int(SIGNAL_SECONDS * RATE), dtype=numpy.int16)


def find_windows(signal_samples, heard):
    """Where each 10 ms window of the signal lies in what was heard, in order; None
    for a window that is not there bit-exact. Windows are looked up by their first
    three samples, which a random signal makes (all but) unique."""
    def keys(x, n):
        x = x.astype(numpy.int64) + 32768
        return (x[:n] << 32) | (x[1:n + 1] << 16) | x[2:n + 2]
    if len(heard) < WINDOW:
        return [None] * (len(signal_samples) // WINDOW)
    heard_keys = keys(heard, len(heard) - 2)
    order = numpy.argsort(heard_keys, kind="stable")
    sorted_keys = heard_keys[order]
    found, last = [], -1
    for w in range(len(signal_samples) // WINDOW):
        window = signal_samples[w * WINDOW:(w + 1) * WINDOW]
        key = keys(window, 1)[0]
        at = None
        lo, hi = numpy.searchsorted(sorted_keys, [key, key + 1])
        for pos in sorted(order[lo:hi]):
            if pos > last and pos + WINDOW <= len(heard) and \
                    numpy.array_equal(heard[pos:pos + WINDOW], window):
                at = int(pos)
                break
        found.append(at)
        if at is not None:
            last = at
    return found


def describe_gaps(found, heard, spoken):
    """Each run of missing windows: where its neighbours were heard, and how the
    heard samples in between differ from what was spoken."""
    out, w = [], 0
    while w < len(found):
        if found[w] is not None:
            w += 1
            continue
        end = w
        while end < len(found) and found[end] is None:
            end += 1
        before = found[w - 1] if w > 0 else None
        after = found[end] if end < len(found) else None
        text = "windows %d..%d missing" % (w, end - 1)
        if before is not None and after is not None:
            heard_span = after - before - WINDOW
            text += ", %d samples heard where %d were spoken" % (heard_span, (end - w) * WINDOW)
            if heard_span == (end - w) * WINDOW:
                got = heard[before + WINDOW:after]
                want = spoken[w * WINDOW:end * WINDOW]
                diff = numpy.nonzero(got != want)[0]
                text += ", %d differ (samples %d..%d of the gap; heard %s, spoken %s)" % (
                    len(diff), diff[0], diff[-1], got[diff[:6]].tolist(), want[diff[:6]].tolist())
        out.append(text)
        w = end
    return "; ".join(out)


def read_stereo(path):
    with open(path, "rb") as f:
        data = numpy.frombuffer(f.read(), dtype="<i2")
    data = data[:len(data) // 2 * 2].reshape(-1, 2)
    return data[:, 0], data[:, 1]


def run(machines, host, sender, exe):
    host_machine, sender_machine = host.machine, sender.machine
    wait_for(host.tray.item, 10, "the Host's tray item never appeared")
    wait_for(sender.tray.item, 10, "the Sender's tray item never appeared")

    # The Sender finds the Host by itself and lists it, checked.
    start = time.monotonic()
    if not wait_until(lambda: sender.tray.chose(HOST_NAME), 10):
        targets = sender.tray.submenu(TARGETS)
        raise Failure("the Sender's '%s' holds %s, not '%s' checked"
                      % (TARGETS, targets and targets.labels(), HOST_NAME))
    say("the Sender chose '%s' %.2f s after both started" % (HOST_NAME, time.monotonic() - start))
    targets = sender.tray.submenu(TARGETS)
    expect(targets.labels() == [HOST_NAME, "Enter IP / Tailscale Hostname..."],
           "the Sender's '%s' holds %s" % (TARGETS, targets.labels()))
    wait_for(lambda: sender.tray.tooltip() == "Kestrowin - Ready (%s)" % HOST_NAME, 5,
             "Sender tooltip '%s', not Ready" % sender.tray.tooltip())
    expect(host.tray.headline() == "Host Companion: Ready on the Local Network (Audio + Clipboard)",
           "Host headline '%s', not Ready" % host.tray.headline())
    # The command-line client reaches the Host by its ".local" name through the
    # Sender machine's Avahi daemon: the system resolver here has no mDNS module.
    local_name = "kw-%s.local" % os.path.basename(host_machine.avahi_dir)
    client = subprocess.run(
        ["nsenter", "-t", str(sender_machine.netns), "-n", exe, "--bridge", local_name, "status"],
        env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s/bus" % sender_machine.avahi_dir),
        capture_output=True, timeout=30)
    expect(client.returncode == 0 and client.stdout.startswith(b"{"),
           "kestrowin --bridge %s status: exit %d, %s" % (local_name, client.returncode,
                                                          client.stderr.decode(errors="replace")))
    say("the command-line client found %s through Avahi" % local_name)
    previous_input = host_machine.default_source()
    expect(previous_input == "FakeMic", "the Host's input is %s, not its microphone" % previous_input)

    # An application on the Host listens to BlackHole (a stream that wakes an idle
    # null sink may wait up to 2 s: it listens before anything is said).
    heard_path = os.path.join(machines.work, "heard.raw")
    with open(heard_path, "wb") as heard_file:
        machines.start(host_machine.pulse_tool(
            "parec", "-d", "BlackHole_2ch.monitor", "--raw", "--format=s16le", "--rate=48000",
            "--channels=2", "--latency-msec=20", stdout=heard_file))
    wait_for(lambda: os.path.getsize(heard_path) >= RATE // 10 * 4, 10,
             "the Host's BlackHole monitor delivers nothing")

    sender.tray.click("Always Stream Microphone")
    wait_for(lambda: sender.tray.headline() == "48kHz Streaming -> " + HOST_NAME, 5,
             "Sender headline '%s', not Streaming" % sender.tray.headline())

    # Someone speaks into the Sender's microphone.
    spoken = test_signal()
    silence = numpy.zeros(int(LEAD_SECONDS * RATE), dtype=numpy.int16)
    tail = numpy.zeros(int(TAIL_SECONDS * RATE), dtype=numpy.int16)
    feed_path = os.path.join(machines.work, "spoken.wav")
    write_wav(feed_path, numpy.concatenate([silence, spoken, tail]))
    machines.start(sender_machine.pulse_tool("paplay", "-d", "MicFeed", feed_path))

    wait_for(lambda: host.tray.headline() == "Host Mode: Receiving Live 48kHz Studio Voice", 8,
             "Host headline '%s', not Receiving" % host.tray.headline())
    wait_for(lambda: host_machine.default_source() == VIRTUAL_MIC, 3,
             "the Host's input stayed %s while audio arrived" % host_machine.default_source())
    expect(host.tray.tooltip() == "Kestrowin - Receiving Live 48kHz Mic Audio",
           "Host tooltip '%s'" % host.tray.tooltip())

    # Everything spoken arrives before the Sender is muted: the last window is
    # looked for in the last seconds heard, which costs little to read.
    windows = len(spoken) // WINDOW
    def last_heard():
        with open(heard_path, "rb") as f:
            f.seek(max(0, os.path.getsize(heard_path) - 3 * RATE * 4) // 4 * 4)
            tail = numpy.frombuffer(f.read(), dtype="<i2")[::2]
        return find_windows(spoken[-WINDOW:], tail)[0] is not None
    wait_until(last_heard, 10, 0.2)
    expect(host_machine.default_source() == VIRTUAL_MIC, "the Host's input went back too early")

    sender.tray.click("Mute Microphone")
    muted = time.monotonic()
    wait_for(lambda: sender.tray.headline() == "Microphone Muted (Mic Closed)", 3,
             "Sender headline '%s', not Muted" % sender.tray.headline())
    wait_for(lambda: host_machine.default_source() != VIRTUAL_MIC, 10,
             "the Host's input stayed BlackHole after the Sender was muted")
    back = time.monotonic() - muted
    expect(host_machine.default_source() == previous_input,
           "the Host's input went to %s, not back to %s" % (host_machine.default_source(),
                                                            previous_input))
    # Audio counts as arriving for 3 s after the last datagram, judged once a second.
    expect(2.5 <= back <= 8, "the Host's input came back %.1f s after the mute" % back)
    say("the Host's input came back %.1f s after the Sender was muted" % back)
    wait_for(lambda: host.tray.headline() == "Host Companion: Ready on the Local Network (Audio + Clipboard)",
             3, "Host headline '%s', not Ready" % host.tray.headline())

    # What the application on the Host heard.
    left, right = read_stereo(heard_path)
    expect(numpy.array_equal(left, right), "the Host's two channels differ")
    found = find_windows(spoken, left)
    exact = sum(at is not None for at in found)
    first = next((at for at in found if at is not None), None)
    expect(first is not None, "nothing spoken arrived at the Host")
    say("%d of %d 10 ms windows arrived bit-exact, in order" % (exact, windows))
    expect(exact == windows, "only %d of %d windows arrived bit-exact; %s"
           % (exact, windows, describe_gaps(found, left, spoken)))

    # The Host quits: it leaves the Sender's list, which searches again.
    host.tray.click("Quit Kestrowin")
    quit_at = time.monotonic()
    # Only that it ended: under the sanitizers the exit status carries their reports.
    expect(host.process.wait(10) is not None, "the Host did not quit")
    def gone():
        targets = sender.tray.submenu(TARGETS)
        return targets and HOST_NAME not in targets.labels() and SEARCHING in targets.labels()
    if not wait_until(gone, 6):
        targets = sender.tray.submenu(TARGETS)
        raise Failure("6 s after the Host quit the Sender's '%s' holds %s"
                      % (TARGETS, targets and targets.labels()))
    say("the Host left the Sender's list %.2f s after it quit" % (time.monotonic() - quit_at))


if __name__ == "__main__":
    test_main(__doc__, "two machines",
              lambda exe, work: run_host_and_sender(
                  exe, work, HOST_NAME,
                  lambda machines, host, sender: run(machines, host, sender, os.path.realpath(exe))))
