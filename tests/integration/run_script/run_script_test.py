#!/usr/bin/python3
"""scripts/run on a machine without a desktop or a sound server, as a new user
runs it from a terminal: within a short time the Host's bridge answers a status
request and a stream of datagrams reaches the "BlackHole 2ch" monitor of the
PulseAudio the script started; Ctrl-C (SIGINT to the terminal's process group)
frees both ports and stops that PulseAudio. Runs in a network namespace of its
own (see CMakeLists.txt).

Usage: run_script_test.py <build dir> <work dir>
"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.realpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "two_machines"))
from machines import Process, expect, test_main, wait_for, wait_until  # noqa: E402

AUDIO_PORT, BRIDGE_PORT = 18995, 18996
START_TIMEOUT = 120  # the script checks the packages and the build first


def status_reply():
    try:
        with socket.create_connection(("127.0.0.1", BRIDGE_PORT), timeout=3) as s:
            s.sendall(b"20GDRBWK" + struct.pack("!BBHI", 1, 0, 0, 0))
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        return None
    return data if len(data) >= 16 and data[9] == 1 else None


def port_taken(kind, port):
    """Whether something holds the port. A bind of our own would fail on the bridge's
    closed connections waiting out TIME_WAIT, so SO_REUSEADDR, as the server uses."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return True
    return False


def tone_datagram(seq):
    samples = [int(8000 * ((i + seq * 480) % 96 < 48 and 1 or -1)) for i in range(480)]
    return b"2NIWRTSK" + struct.pack("<II", seq, 48000) + struct.pack("<480h", *samples)


def main(build, work):
    shutil.rmtree(work, ignore_errors=True)
    for sub in ("home", "config", "runtime"):
        os.makedirs(os.path.join(work, sub))
    os.chmod(os.path.join(work, "runtime"), 0o700)
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "PULSE_SERVER", "PULSE_RUNTIME_PATH",
                        "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS")}
    env.update(HOME=os.path.join(work, "home"), XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_RUNTIME_DIR=os.path.join(work, "runtime"), KW_BUILD_DIR=os.path.realpath(build),
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s/no-system-bus" % work)
    expect(subprocess.run(["pactl", "info"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0,
           "a sound server answers before the run")
    log_path = os.path.join(work, "run.log")
    log = open(log_path, "wb")
    # A terminal's job: its own process group, which Ctrl-C signals as a whole.
    run = Process([os.path.join(ROOT, "scripts", "run")], env=env, stdout=log,
                  stderr=subprocess.STDOUT, start_new_session=True)
    log.close()
    listener = None
    try:
        start = time.monotonic()
        wait_for(lambda: status_reply() or not run.running(), START_TIMEOUT,
                 "the Host's bridge never answered")
        expect(run.running(), "scripts/run ended early")
        print("run script: the bridge answered %.1f s after the start" % (time.monotonic() - start),
              flush=True)

        # An application on the Host listens to the virtual microphone's device.
        heard_path = os.path.join(work, "heard.raw")
        wait_for(lambda: "BlackHole_2ch" in subprocess.run(
            ["pactl", "list", "short", "sinks"], env=env, stdout=subprocess.PIPE,
            text=True).stdout, 20, "no BlackHole device in the started sound server")
        heard = open(heard_path, "wb")
        listener = Process(["parec", "-d", "BlackHole_2ch.monitor", "--raw", "--format=s16le",
                            "--rate=48000", "--channels=2"], env=env, stdout=heard)
        heard.close()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for seq in range(1, 301):  # 3 s
                s.sendto(tone_datagram(seq), ("127.0.0.1", AUDIO_PORT))
                time.sleep(0.01)

        def loud():
            with open(heard_path, "rb") as f:
                data = f.read()
            samples = struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2])
            return any(abs(x) >= 4000 for x in samples)
        wait_for(loud, 10, "the stream never reached the BlackHole monitor")
        listener.stop()
        listener = None
        print("run script: the stream was heard on the BlackHole monitor", flush=True)

        os.killpg(run.pid, signal.SIGINT)
        status = run.wait(20)
        expect(status is not None, "scripts/run still runs 20 s after Ctrl-C")
        expect(not port_taken(socket.SOCK_DGRAM, AUDIO_PORT) and
               not port_taken(socket.SOCK_STREAM, BRIDGE_PORT), "a port stayed taken after Ctrl-C")
        expect(not wait_until(lambda: subprocess.run(
            ["pactl", "info"], env=env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode == 0, 1),
            "the PulseAudio the script started still answers")
        print("run script: Ctrl-C freed the ports and stopped the sound server", flush=True)
    except BaseException:
        with open(log_path, errors="replace") as f:
            sys.stderr.write("--- scripts/run's output:\n" + f.read()[-3000:])
        raise
    finally:
        if listener:
            listener.stop()
        if run.running():
            os.killpg(run.pid, signal.SIGTERM)
            run.wait(20)


if __name__ == "__main__":
    test_main(__doc__, "run script", main)
