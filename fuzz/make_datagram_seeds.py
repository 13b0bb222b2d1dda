#!/usr/bin/python3
"""Writes the seed event lists of the datagram fuzzer into corpus/datagram/ (the
event format is described at the top of datagram_fuzz.cpp): a steady stream, a
burst, a gap with concealment, duplicates and late datagrams, a restart after a
long silence, raw datagrams of wrong sizes, and Senders on several addresses: an
interloper ahead in sequence, a new Sender once the first is quiet, a restart
from a new port, a peer off the allow-list."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "datagram")


# Source bytes: the address by the low two bits, the port by the rest.
SENDER, OTHER, THIRD, REFUSED = 0, 1, 2, 3
NEW_PORT = 4


def datagram(seq, step=0, seed=None, source=SENDER):
    """step: clock step in 10 ms units"""
    return bytes([0, source]) + struct.pack("<IBH", seq, step,
                                            (seed if seed is not None else seq) & 0xFFFF)


def play():
    return bytes([2])


def jump(seconds):
    return bytes([3, seconds])


def raw(payload, source=SENDER):
    return bytes([1, source]) + struct.pack("<H", len(payload)) + payload


SEEDS = {
    "steady": b"".join(datagram(n) + play() for n in range(1, 30)),
    "burst": b"".join(datagram(n) for n in range(1, 15)) + play() * 20,
    "gap_concealed": b"".join(datagram(n) + play() for n in range(1, 6)) + play() * 6 +
                     b"".join(datagram(n) + play() for n in range(9, 14)),
    "duplicates_and_late": b"".join(datagram(n) for n in (1, 2, 2, 3, 1, 60, 4, 5)) + play() * 8,
    "restart_after_silence": b"".join(datagram(n) for n in (100, 101, 102)) + jump(10) +
                             b"".join(datagram(n) for n in (1, 2, 3)) + play() * 6,
    "wrong_sizes": raw(b"2NIWRTSK" + bytes(100)) + raw(b"2NIWRTSK" + bytes(968)) +
                   raw(b"2NIWRTSK" + bytes(969)) + raw(bytes(976)) + play(),
    "interloper_ahead": b"".join(datagram(n, 1) + datagram(n + 25, 0, n + 1000, OTHER) + play()
                                 for n in range(1, 30)),
    "new_sender_after_quiet": b"".join(datagram(n, 1) + play() for n in range(100, 110)) +
                              datagram(80, 49, 1, THIRD) + datagram(81, 1, 2, THIRD) +
                              b"".join(datagram(n, 1, n + 500, THIRD) + play()
                                       for n in range(82, 92)),
    "restart_from_new_port": b"".join(datagram(n, 1) + play() for n in range(500, 505)) +
                             b"".join(datagram(n, 1, None, SENDER + NEW_PORT) + play()
                                      for n in range(0, 5)),
    "refused_peer": b"".join(datagram(n, 1, None, REFUSED) for n in range(1, 5)) +
                    b"".join(datagram(n, 1) + play() for n in range(1, 6)),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
