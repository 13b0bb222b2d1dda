#!/usr/bin/python3
"""The clipboard between two machines, as a user moves it: a Host and a Sender in
network namespaces of their own on one link, each with its own X desktop and
clipboard (machines.py); the Sender finds the Host by DNS-SD. Text copied on the
Sender reaches the Host's clipboard through "Send Clipboard Text"; text copied on
the Host reaches the Sender's through "Pull"; an image copied on the Sender (PNG,
and BMP, which is sent as PNG) lands in the Host's drops folder and on its
clipboard; with automatic push on and streaming, a new copy reaches the Host in
2 s at most.

Usage: clipboard_test.py <kestrowin executable> <work dir>   (as root)
"""
import glob
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machines import expect, run_host_and_sender, test_main, wait_for, wait_until  # noqa: E402

HOST_NAME = "studio-host"
AUTO_PUSH_LIMIT = 2.0  # seconds from a copy to the Host's clipboard


def say(text):
    print("clipboard: " + text, flush=True)


def image(kind, drawing):
    """An image made by ImageMagick: (encoded bytes, its RGBA pixels)."""
    encoded = subprocess.run(["convert", "-size", "97x61"] + drawing + [kind + ":-"],
                             check=True, stdout=subprocess.PIPE).stdout
    return encoded, pixels(encoded)


def pixels(encoded):
    return subprocess.run(["convert", "-", "-depth", "8", "RGBA:-"], input=encoded,
                          check=True, stdout=subprocess.PIPE).stdout


def headline_is(program, text):
    return lambda: program.tray.headline() == text


def run(machines, host, sender):
    host_machine, sender_machine = host.machine, sender.machine
    wait_for(host.tray.item, 10, "the Host's tray item never appeared")
    wait_for(lambda: sender.tray.chose(HOST_NAME), 15, "the Sender never chose the Host")

    # Sender -> Host: text with more than ASCII in it.
    text = "Grüße vom Laptop — naïve café ✓ 🎤\nsecond line\ttab".encode()
    machines.start(sender_machine.copy(text))
    sender.tray.click("Send Clipboard Text to Remote Host")
    wait_for(headline_is(sender, "Copied text sent to Remote Host clipboard"), 5,
             "Sender headline '%s' after sending text" % sender.tray.headline())
    expect(host_machine.paste() == text, "the Host's clipboard holds %r" % host_machine.paste())
    say("text copied on the Sender is on the Host's clipboard")

    # Host -> Sender.
    text = "copied on the headless machine ✓".encode()
    machines.start(host_machine.copy(text))
    sender.tray.click("Pull Remote Host Clipboard")
    wait_for(headline_is(sender, "Pulled Remote Host clipboard"), 5,
             "Sender headline '%s' after pulling" % sender.tray.headline())
    expect(sender_machine.paste() == text, "the Sender's clipboard holds %r" % sender_machine.paste())
    say("text copied on the Host is on the Sender's clipboard")

    # Images: the drops folder is in the Host user's desktop folder.
    drops = os.path.join(host_machine.home, "home", "Desktop", "Kestrowin Drops")
    for kind, mime, drawing in (("png", "image/png", ["gradient:red-blue"]),
                             ("bmp", "image/bmp", ["plasma:fractal", "-seed", "7"])):
        encoded, want = image(kind, drawing)
        before = set(glob.glob(os.path.join(drops, "*.png")))
        machines.start(sender_machine.copy(encoded, mime))
        sender.tray.click("Send Latest Screenshot / Image to Remote Host")
        wait_for(headline_is(sender, "Sent Clipboard Image to Remote Host clipboard + Drops"), 5,
                 "Sender headline '%s' after sending a %s image" % (sender.tray.headline(), kind))
        # The headline may still be the previous image's toast: the drop itself tells.
        def gained():
            return sorted(set(glob.glob(os.path.join(drops, "*.png"))) - before)
        wait_until(gained, 5)
        new = gained()
        expect(len(new) == 1, "the drops folder gained %s for a %s image" % (new, kind))
        with open(new[0], "rb") as f:
            dropped = f.read()
        expect(dropped[:8] == b"\x89PNG\r\n\x1a\n", "the %s image was dropped as no PNG" % kind)
        expect(pixels(dropped) == want, "the dropped %s image has other pixels" % kind)
        if kind == "png":
            expect(dropped == encoded, "the PNG was not dropped as it was copied")
        on_clipboard = host_machine.paste("image/png")
        expect(on_clipboard and pixels(on_clipboard) == want,
               "the Host's clipboard does not hold the %s image" % kind)
        say("a %s image copied on the Sender is %s and on the Host's clipboard"
            % (kind, os.path.relpath(new[0], host_machine.home)))

    # Automatic push while streaming.
    sender.tray.click("Auto-Push Copied Text While Streaming")
    wait_for(lambda: sender.tray.submenu("Auto-Push Copied Text While Streaming").checked, 3,
             "automatic push did not turn on")
    sender.tray.click("Always Stream Microphone")
    # The image's 4 s toast may still hold the headline.
    wait_for(lambda: sender.tray.headline() == "48kHz Streaming -> " + HOST_NAME, 10,
             "Sender headline '%s', not Streaming" % sender.tray.headline())
    for n in range(3):
        text = ("auto-pushed copy %d" % n).encode()
        copied = time.monotonic()
        machines.start(sender_machine.copy(text))
        wait_for(lambda: host_machine.paste() == text, 5,
                 "copy %d never reached the Host (it holds %r)" % (n, host_machine.paste()))
        took = time.monotonic() - copied
        expect(took <= AUTO_PUSH_LIMIT, "copy %d reached the Host after %.2f s" % (n, took))
        say("copy %d reached the Host %.2f s after it was made" % (n, took))


if __name__ == "__main__":
    test_main(__doc__, "clipboard", lambda exe, work: run_host_and_sender(exe, work, HOST_NAME, run))
