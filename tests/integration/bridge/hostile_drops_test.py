#!/usr/bin/python3
"""Hostile image drops against the real headless Host. Each drop is kept as a file,
but only a PNG goes on the clipboard: an SVG naming the drops the Host is about
to write, an SVGZ that inflates to millions of elements, SVGs naming a terminal,
the Host's own standard input or a pipe nobody writes, and garbage are never
decoded, each said in one line of the log. Throughout, the Host stays up, answers
a status request within a second and grows by at most 100 MiB; after 80 hostile
drops at once, push-text and pull-text still work.

Usage: hostile_drops_test.py <kestrowin executable> <work dir>   (in its own netns)
"""
import concurrent.futures
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "two_machines"))
sys.path.insert(0, os.path.join(here, "..", "allow_list"))
from allow_list_test import run_host  # noqa: E402
from host_ports import BRIDGE_MAGIC, BRIDGE_PORT, HEADER, bridge_status  # noqa: E402
from machines import TESTENV, expect, test_main, wait_for  # noqa: E402

SET_CLIPBOARD, GET_CLIPBOARD, DROP_IMAGE = 2, 3, 4
SERVED = 1
ANSWER_WITHIN = 1.0  # seconds, for a status request while drops are decoded
DROP_TIMEOUT = 20
RSS_GROWTH_LIMIT = 100 << 20
BURST = 80
NOT_PNG = " is not a PNG"
BURST_AT_ONCE = 16  # connections, well within what the bridge grants one peer
SVG_HEAD = (b'<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"'
            b' width="10" height="10">')


def png(width, height):
    """A black RGBA PNG."""
    def chunk(kind, data):
        return (struct.pack("!I", len(data)) + kind + data
                + struct.pack("!I", zlib.crc32(kind + data)))
    header = struct.pack("!IIBBBBB", width, height, 8, 6, 0, 0, 0)
    rows = (b"\0" * (1 + 4 * width)) * height
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def exchange(op, payload=b"", timeout=DROP_TIMEOUT):
    """(status, payload) of one bridge request; None without a whole answer."""
    try:
        with socket.create_connection(("127.0.0.1", BRIDGE_PORT), timeout=timeout) as s:
            s.sendall(BRIDGE_MAGIC + struct.pack("!BBHI", op, 0, 0, len(payload)) + payload)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        return None
    if len(data) < HEADER or struct.unpack("!I", data[12:HEADER])[0] != len(data) - HEADER:
        return None
    return data[9], data[HEADER:]


def svg_naming(*paths):
    return SVG_HEAD + b"".join(b'<image width="10" height="10" xlink:href="%s"/>'
                               % p.encode() for p in paths) + b"</svg>"


def svgz_bomb(elements):
    """10x10 pixels, `elements` shapes: a few hundred KB that inflate a hundredfold."""
    z = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)  # gzip
    chunk = b"<rect/>" * 100_000
    out = [z.compress(SVG_HEAD)] + [z.compress(chunk) for _ in range(elements // 100_000)]
    return b"".join(out) + z.compress(b"</svg>") + z.flush()


def coming_drop_names(drops, seconds=10, per_second=4):
    """The names the Host gives the drops of the next seconds."""
    now = time.time()
    names = []
    for ahead in range(seconds):
        base = os.path.join(drops, time.strftime("Kestrowin-%Y%m%d-%H%M%S",
                                                 time.localtime(now + ahead)))
        names += [base + ".png"] + ["%s-%d.png" % (base, n) for n in range(2, per_second + 1)]
    return names


def memory_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Watch:
    """Status requests, one after another, while drops run: the slowest answer."""

    def __init__(self):
        self.slowest, self.unanswered = 0.0, 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            start = time.monotonic()
            answered = bridge_status(timeout=ANSWER_WITHIN) is not None
            self.slowest = max(self.slowest, time.monotonic() - start)
            self.unanswered += not answered
            time.sleep(0.1)

    def stop(self):
        self.done.set()
        self.thread.join()


def text_round_trip(marker):
    """Whether push-text then pull-text gives `marker` back, each within a second."""
    pushed = exchange(SET_CLIPBOARD, marker, timeout=ANSWER_WITHIN)
    pulled = exchange(GET_CLIPBOARD, timeout=ANSWER_WITHIN)
    return pushed == (SERVED, b"") and pulled == (SERVED, marker)


def main(exe, work):
    exe = os.path.realpath(exe)
    pipe = os.path.join(work, "host", "pipe")  # made anew with the Host's home
    program, pulse, said = run_host(exe, os.path.join(work, "host"), None)
    try:
        wait_for(lambda: bridge_status(), 15, "the bridge never answered")
        first = exchange(DROP_IMAGE, png(1, 1))
        expect(first and first[0] == SERVED, "a PNG drop was refused")
        drops = os.path.dirname(first[1].decode())
        os.mkfifo(pipe)
        # name, bytes, what the log says after "bridge drop <path>" (None: decoded)
        rows = [
            ("PNG", png(3, 2), None),
            ("PNG over the pixel limit", png(6000, 4001),
             " is 6000 x 4001 pixels"),
            ("SVG naming the coming drops", svg_naming(*coming_drop_names(drops)), NOT_PNG),
            ("SVGZ bomb", svgz_bomb(8_000_000), NOT_PNG),
            ("SVG naming /dev/tty", svg_naming("/dev/tty"), NOT_PNG),
            ("SVG naming /proc/self/fd/0", svg_naming("/proc/self/fd/0"), NOT_PNG),
            ("SVG naming a pipe nobody writes", svg_naming(pipe), NOT_PNG),
            ("PNG signature, then an SVG", png(1, 1)[:8] + svg_naming(pipe),
             " does not decode as a PNG"),
            ("garbage", b"GARBAGE" + os.urandom(4096), NOT_PNG),
        ]
        # The high-water mark from here on (clear_refs 5 brings it down to the
        # current size).
        with open("/proc/%d/clear_refs" % program.pid, "w") as f:
            f.write("5")
        baseline = memory_kib(program.pid, "VmHWM") << 10
        watch = Watch()
        try:
            for name, payload, saying in rows:
                marker = b"before " + name.encode()
                expect(text_round_trip(marker), "%s: push and pull failed before" % name)
                start = time.monotonic()
                answer = exchange(DROP_IMAGE, payload)
                took = time.monotonic() - start
                expect(program.running(), "%s: the Host ended" % name)
                expect(answer and answer[0] == SERVED, "%s: the drop was not served" % name)
                path = answer[1].decode()
                with open(path, "rb") as f:
                    expect(f.read() == payload, "%s: the file differs from the drop" % name)
                # An image on the clipboard replaces the text.
                pulled = exchange(GET_CLIPBOARD, timeout=ANSWER_WITHIN)
                expect(pulled == (SERVED, marker if saying else b""),
                       "%s: the clipboard holds %r" % (name, pulled))
                if saying:
                    wait_for(lambda: said("bridge drop %s%s" % (path, saying)), 2,
                             "%s: the log does not say why it stays a file" % name)
                print("hostile drops: %s: answered in %.2f s" % (name, took), flush=True)
            hostile = [payload for _, payload, saying in rows if saying]
            with concurrent.futures.ThreadPoolExecutor(BURST_AT_ONCE) as pool:
                answers = list(pool.map(lambda i: exchange(DROP_IMAGE, hostile[i % len(hostile)]),
                                        range(BURST)))
            served = sum(1 for a in answers if a and a[0] == SERVED)
            expect(served == BURST, "%d of %d hostile drops at once were served"
                   % (served, BURST))
            expect(text_round_trip(b"after the burst"), "push and pull failed after the burst")
        finally:
            watch.stop()
        expect(program.running(), "the Host ended")
        expect(watch.unanswered == 0 and watch.slowest <= ANSWER_WITHIN,
               "status went unanswered %d times; slowest %.2f s"
               % (watch.unanswered, watch.slowest))
        growth = (memory_kib(program.pid, "VmHWM") << 10) - baseline
        expect(growth <= RSS_GROWTH_LIMIT, "the Host grew by %d MiB" % (growth >> 20))
        print("hostile drops: %d rows and %d at once; slowest status %.2f s; grew %d MiB"
              % (len(rows), BURST, watch.slowest, max(growth, 0) >> 20), flush=True)
    finally:
        program.stop()
        subprocess.run([os.path.join(TESTENV, "pulse"), "stop", pulse],
                       stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    test_main(__doc__, "hostile drops", main)
