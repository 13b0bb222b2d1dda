"""Simulated machines for end-to-end runs of the real program: each one a network
namespace on a shared link (scripts/testenv/avahi pair), with its own private
system bus and Avahi daemon, PulseAudio daemon (scripts/testenv/pulse), X desktop
(scripts/testenv/x11) and session bus whose StatusNotifierWatcher stands in for
the tray host (scripts/testenv/session-bus --sni). A program started on a machine
sees only that machine's services, and its tray is read and clicked over D-Bus
the way a tray host does it.

Used by the two-machine test and by bench/discovery. Needs root (namespaces).
Every process started here is stopped by its PID.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time
import wave

import dbus

from host_ports import RATE

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
TESTENV = os.path.join(ROOT, "scripts", "testenv")

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"

SETTINGS = "config/Quorvane/Kestrowin.ini"  # the program's settings, under a fresh_home
TARGETS = "Target Remote Host"
SEARCHING = "Searching the Network for Kestrowin Hosts..."


class Failure(Exception):
    """What the run saw that it should not have."""


def run(*args, **kwargs):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kwargs).stdout


def start_time(pid):
    """A process's start time (stat field 22); None once it is gone or a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return None if fields[0] in ("Z", "X") else fields[19]


def wait_until(what, timeout, interval=0.05):
    """Polls what() until it answers something true; that answer, or None."""
    deadline = time.monotonic() + timeout
    while True:
        answer = what()
        if answer or time.monotonic() >= deadline:
            return answer
        time.sleep(interval)


def expect(condition, text):
    if not condition:
        raise Failure(text)


def wait_for(what, timeout, text):
    """wait_until, or a Failure saying `text`."""
    answer = wait_until(what, timeout)
    expect(answer, text)
    return answer


def fresh_home(path, settings=None, cache=False):
    """A user's home made anew at `path` for one run of the program: home/, config/,
    runtime/ (0700, as a session's runtime directory is) and with `cache` cache/;
    with `settings` ("Key=Value" lines) the program's settings file, else none, as
    for a new user. Returns the environment variables that point the program there."""
    shutil.rmtree(path, ignore_errors=True)
    subs = {"HOME": "home", "XDG_CONFIG_HOME": "config", "XDG_RUNTIME_DIR": "runtime"}
    if cache:
        subs["XDG_CACHE_HOME"] = "cache"
    env = {name: os.path.join(path, sub) for name, sub in subs.items()}
    for directory in env.values():
        os.makedirs(directory, exist_ok=True)
    os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
    if settings is not None:
        os.makedirs(os.path.dirname(os.path.join(path, SETTINGS)), exist_ok=True)
        with open(os.path.join(path, SETTINGS), "w") as f:
            f.write("[General]\n" + "".join(line + "\n" for line in settings))
    return env


class Process:
    """A process started here, stopped by its PID when asked or at the end."""

    def __init__(self, args, record=None, **popen):
        popen.setdefault("stdin", subprocess.DEVNULL)
        self.popen = subprocess.Popen(args, **popen)
        self.pid = self.popen.pid
        self.started = start_time(self.pid)
        self.record = record
        if record:
            # A run that is killed leaves this for the next one to end.
            with open(record, "w") as f:
                f.write("%d %s\n" % (self.pid, self.started))

    def running(self):
        return self.popen.poll() is None

    def wait(self, timeout):
        """The exit status once it ended within the time-out, else None."""
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, timeout=5):
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGTERM)
            if self.wait(timeout) is None:
                self.popen.kill()
                self.popen.wait()
        if self.record and os.path.exists(self.record):
            os.unlink(self.record)
        return self.popen.returncode


def end_recorded(record):
    """Ends a process a killed run left behind, if it is still that process."""
    try:
        with open(record) as f:
            pid, started = f.read().split()
        pid = int(pid)
    except (OSError, ValueError):
        return
    if start_time(pid) == started:
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: start_time(pid) != started, 5, 0.01)
    os.unlink(record)


class Lan:
    """Network namespaces a (10.77.0.1) and b (10.77.0.2) joined by a veth pair;
    with `third`, c (10.77.0.3) on the same link, for a peer that brings its own
    mDNS responder (no daemon of ours runs there)."""

    def __init__(self, work, third=False):
        self.dir = os.path.join(work, "ns")
        run(os.path.join(TESTENV, "avahi"), "pair", self.dir, *(["--third"] if third else []))

    def holder(self, side):
        with open(os.path.join(self.dir, side + ".pid")) as f:
            return f.read().split()[0]

    def stop(self):
        subprocess.run([os.path.join(TESTENV, "avahi"), "unpair", self.dir])


class Machine:
    """One simulated computer on the link; `pulse` names its sound server."""

    ADDRESSES = {"a": "10.77.0.1", "b": "10.77.0.2"}

    def __init__(self, work, lan, name, side, pulse):
        self.work, self.lan, self.name, self.side, self.pulse = work, lan, name, side, pulse
        self.address = self.ADDRESSES[side]
        self.netns = lan.holder(side)
        self.avahi_dir = os.path.join(work, "avahi-" + name)
        self.x11_dir = os.path.join(work, "x11-" + name)
        self.bus_dir = os.path.join(work, "bus-" + name)
        self.pulse_dir = os.path.join(work, "pulse", pulse)
        self.home = os.path.join(work, "home-" + name)

    # Its services, each started by its own script; `starters` run side by side.
    def starters(self):
        t = TESTENV
        return [
            [os.path.join(t, "avahi"), "start", self.avahi_dir, "--netns",
             os.path.join(self.lan.dir, self.side + ".pid")],
            [os.path.join(t, "x11"), "start", self.x11_dir],
            [os.path.join(t, "session-bus"), "start", self.bus_dir, "--sni"],
        ]

    def stop_services(self):
        t = TESTENV
        for args in ([os.path.join(t, "session-bus"), "stop", self.bus_dir],
                     [os.path.join(t, "x11"), "stop", self.x11_dir],
                     [os.path.join(t, "avahi"), "stop", self.avahi_dir]):
            subprocess.run(args, stdout=subprocess.DEVNULL)

    def session_bus(self):
        with open(os.path.join(self.bus_dir, "address")) as f:
            return f.read().strip()

    def display(self):
        with open(os.path.join(self.x11_dir, "display")) as f:
            return f.read().strip()

    def x_env(self):
        return dict(os.environ, DISPLAY=self.display())

    def copy(self, data, mime="UTF8_STRING"):
        """Puts data on this desktop's clipboard as a program the user copied from
        would: xclip owns the selection and serves it until another owner takes it
        (then it exits). Returns that Process."""
        path = os.path.join(self.work, "copied-" + self.name)
        with open(path, "wb") as f:
            f.write(data)
        process = Process(["xclip", "-quiet", "-selection", "clipboard", "-t", mime, "-i", path],
                          env=self.x_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Owned once the clipboard offers it.
        wait_for(lambda: self.paste(mime) == data, 5, "xclip never owned %s's clipboard" % self.name)
        return process

    def paste(self, mime="UTF8_STRING"):
        """What this desktop's clipboard gives for a type (bytes), or None."""
        try:
            done = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", mime],
                                  env=self.x_env(), stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, timeout=5)
        except subprocess.TimeoutExpired:
            return None
        return done.stdout if done.returncode == 0 else None

    def pulse_env(self):
        env = dict(os.environ)
        env.update(PULSE_SERVER="unix:%s/native" % self.pulse_dir,
                   PULSE_RUNTIME_PATH=os.path.join(self.pulse_dir, "runtime"),
                   HOME=os.path.join(self.pulse_dir, "home"))
        return env

    def pactl(self, *args):
        return run("pactl", *args, env=self.pulse_env()).strip()

    def default_source(self):
        return self.pactl("get-default-source")

    def pulse_tool(self, *args, **popen):
        """parec, paplay, pacat ... on this machine's sound server."""
        return Process(list(args), env=self.pulse_env(), **popen)

    def launch(self, exe, settings, hostname):
        """The program in a fresh home with these "Key=Value" settings, under its
        own kernel host name (a UTS namespace) and without the real machine's
        /etc/machine-info, so the name it goes by is `hostname`."""
        end_recorded(os.path.join(self.work, self.name + ".program"))
        home = fresh_home(self.home, settings, cache=True)
        display = self.display()
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
                            "QT_QPA_PLATFORMTHEME", "PULSE_SINK", "PULSE_SOURCE")}
        env.update(DISPLAY=display, QT_QPA_PLATFORM="xcb",
                   DBUS_SESSION_BUS_ADDRESS=self.session_bus(),
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s/bus" % self.avahi_dir,
                   PULSE_SERVER="unix:%s/native" % self.pulse_dir, **home)
        # exec all the way down: the PID is the program's.
        setup = ('[ ! -e /etc/machine-info ] || mount --bind /dev/null /etc/machine-info;'
                 ' hostname "$0" && exec "$@"')
        args = ["nsenter", "-t", self.netns, "-n", "unshare", "--uts", "--mount",
                "--propagation", "private", "sh", "-c", setup, hostname, exe]
        log = open(os.path.join(self.work, self.name + ".log"), "ab")
        program = Process(args, record=os.path.join(self.work, self.name + ".program"),
                          env=env, stdout=log, stderr=subprocess.STDOUT, cwd=self.home)
        log.close()
        return Program(program, self)


class Program:
    """A running kestrowin and its tray icon."""

    def __init__(self, process, machine):
        self.process, self.machine = process, machine
        self.pid = process.pid
        self.tray = Tray(machine.session_bus(), process.pid)

    def log(self):
        with open(os.path.join(self.machine.work, self.machine.name + ".log"), errors="replace") as f:
            return f.read()

    def stop(self):
        self.tray.close()
        return self.process.stop()


def label_text(label):
    """dbusmenu marks an access key with '_' and writes a literal '_' as '__'."""
    out, i = [], 0
    while i < len(label):
        if label[i] != "_":
            out.append(label[i])
        elif label[i + 1:i + 2] == "_":
            out.append("_")
            i += 1
        i += 1
    return "".join(out)


class Row:
    """One menu row: the dbusmenu properties with their documented defaults."""

    def __init__(self, layout):
        ident, props, children = layout
        self.id = int(ident)
        self.label = label_text(str(props.get("label", "")))
        self.separator = props.get("type", "standard") == "separator"
        self.visible = bool(props.get("visible", True))
        self.enabled = bool(props.get("enabled", True))
        self.checked = int(props.get("toggle-state", -1)) == 1
        self.rows = [Row(child) for child in children]

    def find(self, label):
        for row in self.rows:
            if row.label == label and row.visible:
                return row
        return None

    def labels(self):
        return [row.label for row in self.rows if row.visible and not row.separator]


class Tray:
    """A program's tray icon as a StatusNotifierItem host sees it."""

    def __init__(self, address, pid):
        self.bus = dbus.bus.BusConnection(address)
        self.pid = pid
        self.service = None

    def close(self):
        self.bus.close()

    def _call(self, service, path, interface, method, *args):
        obj = self.bus.get_object(service, path, introspect=False)
        return obj.get_dbus_method(method, interface)(*args, timeout=5)

    def item(self):
        """The item's bus name once the program registered it, else None."""
        if self.service:
            return self.service
        try:
            entries = self._call(WATCHER, "/StatusNotifierWatcher", PROPERTIES, "Get", WATCHER,
                                 "RegisteredStatusNotifierItems")
            for entry in entries:
                service = str(entry).split("/", 1)[0]
                owner = self._call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetConnectionUnixProcessID", service)
                if int(owner) == self.pid:
                    self.service = service
                    return service
        except dbus.DBusException:
            pass
        return None

    def menu(self):
        """The whole menu (the root Row, its rows the menu's), or None."""
        try:
            _, layout = self._call(self.item(), "/MenuBar", MENU, "GetLayout", 0, -1,
                                   dbus.Array([], signature="s"))
        except (dbus.DBusException, TypeError):
            return None
        return Row(layout)

    def headline(self):
        menu = self.menu()
        return menu.rows[0].label if menu and menu.rows else None

    def tooltip(self):
        try:
            return str(self._call(self.item(), "/StatusNotifierItem", PROPERTIES, "Get", ITEM,
                                  "ToolTip")[2])
        except (dbus.DBusException, TypeError):
            return None

    def submenu(self, label):
        menu = self.menu()
        return menu.find(label) if menu else None

    def chose(self, host):
        """Whether the targets submenu lists `host` checked and the search has ended."""
        targets = self.submenu(TARGETS)
        row = targets and targets.find(host)
        return bool(row and row.checked and SEARCHING not in targets.labels())

    def click(self, label, submenu=None):
        """Chooses a row (of the top level, or of a submenu) as a tray host does when
        the user clicks it. No answer is awaited: a row may end the program before
        it could send one."""
        row = self.submenu(submenu or label)
        if submenu and row is not None:
            row = row.find(label)
        if row is None:
            raise Failure("no row '%s' in the menu of PID %d" % (label, self.pid))
        obj = self.bus.get_object(self.item(), "/MenuBar", introspect=False)
        obj.get_dbus_method("Event", MENU)(row.id, "clicked", dbus.Int32(0, variant_level=1),
                                           dbus.UInt32(int(time.time())), ignore_reply=True)
        self.bus.flush()


class Machines:
    """The link and the machines on it, started side by side; stopped at the end.

    with Machines(work, {"sender": ("a", "Sender"), "host": ("b", "Host")}) as m:
        m["sender"].launch(...)
    """

    def __init__(self, work, layout, third=False):
        self.work, self.layout, self.third = work, layout, third
        self.machines = {}
        self.lan = None
        self.processes = []  # everything else started through start()

    def __enter__(self):
        os.makedirs(self.work, exist_ok=True)
        for name in self.layout:
            end_recorded(os.path.join(self.work, name + ".program"))
            if os.path.exists(os.path.join(self.work, name + ".log")):
                os.unlink(os.path.join(self.work, name + ".log"))
        try:
            self.lan = Lan(self.work, self.third)
            for name, (side, pulse) in self.layout.items():
                self.machines[name] = Machine(self.work, self.lan, name, side, pulse)
            starters = [[os.path.join(TESTENV, "pulse"), "start", os.path.join(self.work, "pulse")]
                        + [pulse for _, pulse in self.layout.values()]]
            for machine in self.machines.values():
                starters += machine.starters()
            jobs = [subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True) for args in starters]
            failed = [(args, job.communicate()[1]) for args, job in zip(starters, jobs)
                      if job.wait() != 0]
            if failed:
                raise Failure("could not start: " +
                              "; ".join("%s: %s" % (" ".join(a[:2]), e.strip()) for a, e in failed))
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __getitem__(self, name):
        return self.machines[name]

    def start(self, process):
        self.processes.append(process)
        return process

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            process.stop()
        for machine in self.machines.values():
            end_recorded(os.path.join(self.work, machine.name + ".program"))
            machine.stop_services()
        subprocess.run([os.path.join(TESTENV, "pulse"), "stop", os.path.join(self.work, "pulse")],
                       stdout=subprocess.DEVNULL)
        if self.lan:
            self.lan.stop()
        return False


def write_wav(path, samples):
    """Mono 16-bit 48 kHz; samples is an int16 numpy array."""
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes(samples.astype("<i2").tobytes())


def run_host_and_sender(exe, work, host_name, body):
    """A Host named host_name on b and a Sender on a, each with only its role set,
    on fresh machines; body(machines, host, sender) drives them. On a Failure both
    programs' logs go to stderr."""
    exe = os.path.realpath(exe)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    layout = {"sender": ("a", "Sender"), "host": ("b", "Host")}
    with Machines(work, layout) as machines:
        host = machines["host"].launch(exe, ["KestrowinRole=1"], host_name)
        sender = machines["sender"].launch(exe, ["KestrowinRole=0"], "laptop")
        try:
            body(machines, host, sender)
        except Failure:
            for program in (host, sender):
                sys.stderr.write("--- %s's log:\n%s" % (program.machine.name, program.log()[-3000:]))
            raise
        finally:
            host.stop()
            sender.stop()


def test_main(doc, name, main):
    """A test script's entry: main(executable, work dir) from the command line;
    exit status 1 with the Failure's text, 2 with the usage (doc's last paragraph)."""
    if len(sys.argv) != 3:
        sys.stderr.write(doc.split("\n\n")[-1] + "\n")
        sys.exit(2)
    try:
        main(sys.argv[1], sys.argv[2])
    except Failure as failure:
        print("%s: FAILED: %s" % (name, failure), file=sys.stderr)
        sys.exit(1)


def benchmark_arguments(argv, doc):
    """(executable, repetitions) from a benchmark's command line (repetitions 5
    unless given); None after printing the usage (doc's last paragraph)."""
    if len(argv) not in (2, 3) or (len(argv) == 3 and not argv[2].isdigit()):
        sys.stderr.write(doc.rsplit("\n\n", 1)[-1])
        return None
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    return os.path.realpath(argv[1]), int(argv[2]) if len(argv) == 3 else 5


def median(values):
    return statistics.median(values) if values else float("nan")
