#!/usr/bin/python3
"""scripts/run on a machine without a desktop or a sound server, as a new user
runs it from a terminal: within a short time the Host's bridge answers a status
request and a stream of datagrams reaches the "BlackHole 2ch" monitor of the
PulseAudio the script started; Ctrl-C (SIGINT to the terminal's process group)
frees both ports and stops that PulseAudio. The login has no runtime folder, and
someone has planted a link where the script would make one: it is left alone
and a private folder serves the run, gone after it. Runs in a network namespace
of its own (see CMakeLists.txt).

Usage: run_script_test.py <build dir> <work dir>
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.realpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "two_machines"))
from host_ports import (AUDIO_PORT, BRIDGE_PORT, audio_datagram, bridge_status,  # noqa: E402
                        port_held)
from machines import Process, expect, fresh_home, test_main, wait_for, wait_until  # noqa: E402

START_TIMEOUT = 120  # the script checks the packages and the build first


def tone_datagram(seq):
    samples = [int(8000 * ((i + seq * 480) % 96 < 48 and 1 or -1)) for i in range(480)]
    return audio_datagram(seq, samples)


def main(build, work):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "PULSE_SERVER", "PULSE_RUNTIME_PATH",
                        "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS")}
    # A new user's home: no settings file yet, and no runtime folder.
    env.update(fresh_home(work), KW_BUILD_DIR=os.path.realpath(build),
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s/no-system-bus" % work)
    del env["XDG_RUNTIME_DIR"]
    tmp = env["TMPDIR"] = os.path.join(work, "tmp")
    decoy = os.path.join(work, "decoy")
    os.makedirs(tmp)
    os.makedirs(decoy)
    planted = os.path.join(tmp, "kestrowin-runtime-%d" % os.getuid())
    os.symlink(decoy, planted)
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
        wait_for(lambda: bridge_status() is not None or not run.running(), START_TIMEOUT,
                 "the Host's bridge never answered")
        expect(run.running(), "scripts/run ended early")
        print("run script: the bridge answered %.1f s after the start" % (time.monotonic() - start),
              flush=True)
        with open(log_path, errors="replace") as f:
            expect("%s is not this user's own private folder" % planted in f.read(),
                   "scripts/run did not say it left the planted folder alone")
        private = [name for name in os.listdir(tmp) if name.startswith("kestrowin-runtime-")
                   and os.path.join(tmp, name) != planted]
        expect(len(private) == 1, "no private runtime folder: %s" % os.listdir(tmp))
        expect(os.listdir(decoy) == [], "the planted folder was used: %s" % os.listdir(decoy))
        # The sound server the script started is found through the folder it chose.
        client_env = dict(env, XDG_RUNTIME_DIR=os.path.join(tmp, private[0]))

        # An application on the Host listens to the virtual microphone's device.
        heard_path = os.path.join(work, "heard.raw")
        wait_for(lambda: "BlackHole_2ch" in subprocess.run(
            ["pactl", "list", "short", "sinks"], env=client_env, stdout=subprocess.PIPE,
            text=True).stdout, 20, "no BlackHole device in the started sound server")
        heard = open(heard_path, "wb")
        listener = Process(["parec", "-d", "BlackHole_2ch.monitor", "--raw", "--format=s16le",
                            "--rate=48000", "--channels=2"], env=client_env, stdout=heard)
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
        expect(not port_held(socket.SOCK_DGRAM, AUDIO_PORT) and
               not port_held(socket.SOCK_STREAM, BRIDGE_PORT), "a port stayed taken after Ctrl-C")
        # Before any client below looks for a server there and makes it anew.
        expect(not os.path.exists(client_env["XDG_RUNTIME_DIR"]),
               "the private runtime folder outlived the run")
        expect(not wait_until(lambda: subprocess.run(
            ["pactl", "info"], env=client_env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode == 0, 1),
            "the PulseAudio the script started still answers")
        expect(os.listdir(decoy) == [], "the planted folder was used: %s" % os.listdir(decoy))
        print("run script: Ctrl-C freed the ports and stopped the sound server; the planted "
              "runtime folder was left alone", flush=True)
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
