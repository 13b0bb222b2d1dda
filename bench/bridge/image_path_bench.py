#!/usr/bin/python3
"""A 16 MiB image from the Sender's clipboard to the Host's drops folder through
the whole path, on simulated machines that share one link
(tests/integration/two_machines/machines.py): the Sender (a) reads the image off
its X clipboard, sends it, the Host (b) writes it into its drops folder and puts
it on its own X clipboard, and the Sender shows "Sent ...". Measured from the
click on "Send Latest Screenshot / Image to Remote Host" until that headline.

Baseline, in the same run and alternating with it: the same file copied from a to
b over one raw TCP connection into a file in the same folder (python3 on both
ends), from connect until the receiver has closed the file and answered.

Also the Sender's peak memory growth during a send (its resident high-water mark,
reset before each click), next to the payload.

Prints medians and the ratio; never fails on a figure; exits 1 only when a run
could not be measured.

Usage: bench/bridge/image_path_bench.py <kestrowin executable> [repetitions (5)]
Runs as root (namespaces).
"""
import glob
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration", "two_machines"))
from machines import (Failure, Machines, Process, benchmark_arguments, median,  # noqa: E402
                      wait_until)

HOST_NAME = "bench-host"
SENT = "Sent Clipboard Image to Remote Host clipboard + Drops"
RAW_PORT = 45123
POLL = 0.005     # seconds between looks at the tray
TIMEOUT = 30.0   # for any one step

# The raw copy's two ends: the receiver writes one connection into a file, then
# answers one byte; the sender prints the seconds from connect to that answer.
RECEIVER = r"""
import socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("0.0.0.0", int(sys.argv[1])))
listener.listen(1)
print("ready", flush=True)
while True:
    connection, _ = listener.accept()
    with open(sys.argv[2], "wb") as f:
        while True:
            chunk = connection.recv(1 << 18)
            if not chunk:
                break
            f.write(chunk)
    connection.sendall(b"\x01")
    connection.close()
"""
SENDER = r"""
import socket, sys, time
start = time.monotonic()
with open(sys.argv[3], "rb") as f:
    data = f.read()
connection = socket.create_connection((sys.argv[1], int(sys.argv[2])))
connection.sendall(data)
connection.shutdown(socket.SHUT_WR)
assert connection.recv(1) == b"\x01"
print(time.monotonic() - start)
"""


def make_image(path):
    """A PNG of noise just under the bridge's 16 MiB limit: noise does not compress."""
    subprocess.run(["convert", "-size", "2360x2360", "xc:", "+noise", "Random",
                    "-depth", "8", "PNG24:" + path], check=True)
    return os.path.getsize(path)


def peak_reset(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")
    return status_kib(pid, "VmHWM")


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise Failure("no %s for PID %d" % (field, pid))


def kestrowin_once(sender, drops):
    """Seconds from the click to the Sender's "Sent" headline; the Sender's peak
    growth in MiB."""
    wait_until(lambda: sender.tray.headline() != SENT, TIMEOUT, POLL)  # the last toast ended
    base = peak_reset(sender.pid)
    start = time.monotonic()
    sender.tray.click("Send Latest Screenshot / Image to Remote Host")
    if not wait_until(lambda: sender.tray.headline() == SENT, TIMEOUT, POLL):
        raise Failure("the Sender showed '%s', not that it sent the image"
                      % sender.tray.headline())
    seconds = time.monotonic() - start
    growth = (status_kib(sender.pid, "VmHWM") - base) / 1024.0
    dropped = glob.glob(os.path.join(drops, "*.png"))
    if len(dropped) != 1:
        raise Failure("the drops folder holds %s" % dropped)
    os.unlink(dropped[0])
    return seconds, growth


def baseline_once(machines, image, drops):
    out = subprocess.run(["nsenter", "-t", machines.lan.holder("a"), "-n", "/usr/bin/python3",
                          "-c", SENDER, machines["host"].address, str(RAW_PORT), image],
                         check=True, stdout=subprocess.PIPE, text=True, timeout=TIMEOUT).stdout
    copied = os.path.join(drops, "raw-copy")
    if os.path.getsize(copied) != os.path.getsize(image):
        raise Failure("the raw copy is incomplete")
    os.unlink(copied)
    return float(out)


def main(argv):
    arguments = benchmark_arguments(argv, __doc__)
    if not arguments:
        return 2
    exe, repetitions = arguments
    work = tempfile.mkdtemp(prefix="kw-img-", dir="/tmp")  # short: unix sockets live under it
    layout = {"sender": ("a", "Sender"), "host": ("b", "Host")}
    ours, base, size = [], [], 0
    try:
        with Machines(work, layout) as machines:
            sender_machine, host_machine = machines["sender"], machines["host"]
            host = host_machine.launch(exe, ["KestrowinRole=1"], HOST_NAME)
            sender = sender_machine.launch(exe, ["KestrowinRole=0"], "laptop")
            machines.start(host.process)
            machines.start(sender.process)
            if not wait_until(lambda: sender.tray.chose(HOST_NAME), TIMEOUT):
                raise Failure("the Sender never chose the Host")
            drops = os.path.join(host_machine.home, "home", "Desktop", "Kestrowin Drops")
            os.makedirs(drops, exist_ok=True)
            receiver = machines.start(Process(
                ["nsenter", "-t", machines.lan.holder("b"), "-n", "/usr/bin/python3", "-c",
                 RECEIVER, str(RAW_PORT), os.path.join(drops, "raw-copy")],
                stdout=subprocess.PIPE, text=True))
            if receiver.popen.stdout.readline().strip() != "ready":
                raise Failure("the raw receiver did not start")
            image = os.path.join(work, "image.png")
            size = make_image(image)
            with open(image, "rb") as f:
                machines.start(sender_machine.copy(f.read(), "image/png"))
            kestrowin_once(sender, drops)  # unmeasured: first use of each path
            baseline_once(machines, image, drops)
            for i in range(repetitions):
                base.append(baseline_once(machines, image, drops))
                ours.append(kestrowin_once(sender, drops))
                print("image_path_bench: repetition %d: raw copy %.3f s, kestrowin %.3f s "
                      "(Sender peak +%.1f MiB)" % (i + 1, base[-1], *ours[-1]), flush=True)
    except (Failure, subprocess.SubprocessError, OSError) as failure:
        print("image_path_bench: %s" % failure, file=sys.stderr)
    finally:
        subprocess.run(["rm", "-rf", work])

    mib = size / (1024.0 * 1024.0)
    print("image_path_bench: %d-byte PNG (%.1f MiB), %d of %d repetitions, median [min .. max]"
          % (size, mib, len(ours), repetitions))
    if ours and base:
        times = [t for t, _ in ours]
        peaks = [p for _, p in ours]
        print("%-44s %6.3f s [%.3f .. %.3f]" % ("raw TCP copy a -> b (baseline):", median(base),
                                                min(base), max(base)))
        print("%-44s %6.3f s [%.3f .. %.3f]" % ("kestrowin, click -> \"Sent\" headline:",
                                                median(times), min(times), max(times)))
        print("kestrowin / raw copy: %.2fx the time" % (median(times) / median(base)))
        print("Sender peak memory growth during a send: %.1f MiB (%.2fx payload)"
              % (median(peaks), median(peaks) / mib))
    return 0 if len(ours) == repetitions else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
