#!/usr/bin/python3
"""Writes the seed event lists of the datagram fuzzer into corpus/datagram/ (the
event format is described at the top of datagram_fuzz.cpp): a steady stream, a
burst, a gap with concealment, duplicates and late datagrams, a restart after a
long silence, and raw datagrams of wrong sizes."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "datagram")


def datagram(seq, step=0, seed=None):
    return bytes([0]) + struct.pack("<IBH", seq, step, (seed if seed is not None else seq) & 0xFFFF)


def play():
    return bytes([2])


def jump(seconds):
    return bytes([3, seconds])


def raw(payload):
    return bytes([1]) + struct.pack("<H", len(payload)) + payload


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
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
