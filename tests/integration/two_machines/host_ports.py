"""The Host's two fixed ports as a peer meets them: a status request to the bridge
(TCP; one request and one answer per connection, each a 16-byte header of magic,
op, status, two reserved bytes and a big-endian payload length, then the payload),
audio datagrams (UDP; magic, sequence number and rate, then 10 ms of 16-bit mono),
and whether something holds a port. Used by the tests that run the real program.
"""
import json
import socket
import struct

AUDIO_PORT, BRIDGE_PORT = 18995, 18996
BRIDGE_MAGIC, AUDIO_MAGIC = b"20GDRBWK", b"2NIWRTSK"
STATUS = 1  # the status request's op; also the status byte of an answer served
RATE = 48000
FRAMES = 480  # per datagram; the Host drops a datagram of any other size
HEADER = 16


def bridge_reply(source="127.0.0.1", timeout=3):
    """The bytes the bridge sends back to a status request from the local address
    `source` (to the bridge on that address) until it closes the connection, or
    those before a failed receive or the time-out; b"" when it cannot be reached."""
    with socket.socket() as s:
        s.settimeout(timeout)
        s.bind((source, 0))
        try:
            s.connect((source, BRIDGE_PORT))
            s.sendall(BRIDGE_MAGIC + struct.pack("!BBHI", STATUS, 0, 0, 0))
        except OSError:
            return b""
        data = b""
        try:
            while chunk := s.recv(65536):
                data += chunk
        except OSError:
            pass
        return data


def bridge_status(timeout=3):
    """The bridge's status as a dict once it served the whole answer, else None."""
    reply = bridge_reply(timeout=timeout)
    if len(reply) < HEADER or reply[9] != STATUS:
        return None
    payload = reply[HEADER:]
    if len(payload) != struct.unpack("!I", reply[12:HEADER])[0]:
        return None
    return json.loads(payload.decode())


def audio_datagram(seq, samples):
    """One datagram of the stream: FRAMES int16 samples."""
    return (AUDIO_MAGIC + struct.pack("<II", seq, RATE)
            + struct.pack("<%dh" % FRAMES, *samples))


def port_held(kind, port):
    """Whether something holds the port (SOCK_STREAM or SOCK_DGRAM): a bind of our own
    fails. For TCP with SO_REUSEADDR, as the bridge binds: without it the bridge's
    closed connections waiting out TIME_WAIT would count as held."""
    with socket.socket(socket.AF_INET, kind) as s:
        if kind == socket.SOCK_STREAM:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return True
    return False
