#!/usr/bin/python3
"""The installed tree and the Debian package, checked with the tools a desktop and
Debian check them with.

  check_package.py install BUILD_DIR WORK_DIR   cmake --install into WORK_DIR/destdir
  check_package.py deb BUILD_DIR WORK_DIR VERSION   cpack into WORK_DIR, then dpkg-deb, lintian

Exits 1 with every failure listed; a validator that is not installed is a
failure that names the package scripts/setup installs it from."""
import gzip
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

APP_ID = "com.quorvane.kestrowin"
SYMBOLIC = "usr/share/icons/hicolor/symbolic/apps/" + APP_ID
# Every file an installation holds, relative to the root; nothing else may appear.
EXPECTED_FILES = {
    "usr/bin/kestrowin",
    f"usr/share/applications/{APP_ID}.desktop",
    f"usr/share/metainfo/{APP_ID}.metainfo.xml",
    f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
    f"{SYMBOLIC}-symbolic.svg",
    f"{SYMBOLIC}-mic-fill-symbolic.svg",
    f"{SYMBOLIC}-mic-slash-fill-symbolic.svg",
    f"{SYMBOLIC}-mic-badge-plus-symbolic.svg",
    f"{SYMBOLIC}-waveform-circle-fill-symbolic.svg",
    f"{SYMBOLIC}-exclamationmark-triangle-fill-symbolic.svg",
    f"{SYMBOLIC}-exclamationmark-shield-fill-symbolic.svg",
    f"{SYMBOLIC}-dot-radiowaves-left-and-right-symbolic.svg",
    "usr/lib/systemd/user/kestrowin.service",
    "usr/share/man/man1/kestrowin.1.gz",
    "usr/share/doc/kestrowin/copyright",
    "usr/share/doc/kestrowin/changelog.gz",
}
VALIDATORS = {  # tool: the Debian package that has it
    "desktop-file-validate": "desktop-file-utils",
    "appstreamcli": "appstream",
    "systemd-analyze": "systemd",
    "man": "man-db",
    "dpkg-deb": "dpkg",
    "dpkg-shlibdeps": "dpkg-dev",
    "lintian": "lintian",
}

failures = []


def fail(message):
    failures.append(message)


def need(*tools):
    missing = [f"{t} (package {VALIDATORS[t]})" for t in tools if not shutil.which(t)]
    if missing:
        sys.exit("missing validators: " + ", ".join(missing) + "; scripts/setup installs them")


def run(args, env=None, keep_stdout=True):
    result = subprocess.run(args, stdout=subprocess.PIPE if keep_stdout else subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, env=env)
    return result.returncode, (result.stdout or "") + result.stderr


def expect_silent(name, args, env=None, keep_stdout=True):
    """The validator exits 0 and says nothing: no hint, warning or error."""
    status, output = run(args, env, keep_stdout)
    if status != 0 or output.strip():
        fail(f"{name} (exit {status}):\n{output}")


def check_install(build, work):
    need("desktop-file-validate", "appstreamcli", "systemd-analyze", "man")
    root = work / "destdir"
    shutil.rmtree(root, ignore_errors=True)
    status, output = run(["cmake", "--install", str(build), "--prefix", "/usr"],
                         env=dict(os.environ, DESTDIR=str(root)))
    if status != 0:
        sys.exit(f"cmake --install failed:\n{output}")
    installed = {str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir()}
    for path in sorted(EXPECTED_FILES - installed):
        fail(f"not installed: /{path}")
    for path in sorted(installed - EXPECTED_FILES):
        fail(f"installed but not expected: /{path}")
    if failures:
        return

    desktop = root / f"usr/share/applications/{APP_ID}.desktop"
    expect_silent("desktop-file-validate", ["desktop-file-validate", str(desktop)])
    entry = desktop.read_text()
    for line in ("Comment=Headless Computer Companion", f"Icon={APP_ID}", "Exec=kestrowin"):
        if line not in entry.splitlines():
            fail(f"desktop entry lacks {line!r}")

    metainfo = root / f"usr/share/metainfo/{APP_ID}.metainfo.xml"
    status, output = run(["appstreamcli", "validate", "--no-net", str(metainfo)])
    if status != 0 or re.search(r"^\s*[EW]:", output, re.M):
        fail(f"appstreamcli validate --no-net (exit {status}):\n{output}")
    if f'<launchable type="desktop-id">{APP_ID}.desktop</launchable>' not in metainfo.read_text():
        fail("the metainfo does not launch the installed desktop entry")

    # Symbolic icons are one colour, so panels can paint them in their own.
    for svg in root.glob(f"{SYMBOLIC}*-symbolic.svg"):
        colours = set(re.findall(r"#[0-9a-fA-F]{3,6}\b", svg.read_text()))
        if len(colours) != 1 or "currentColor" not in svg.read_text():
            fail(f"{svg.name}: not one colour through currentColor: {sorted(colours)}")

    man_page = root / "usr/share/man/man1/kestrowin.1.gz"
    env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
    # The formatter's output goes to stdout; its warnings come on stderr.
    expect_silent("man --warnings", ["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z",
                                     str(man_page)], env, keep_stdout=False)
    text = gzip.decompress(man_page.read_bytes()).decode()
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "BRIDGE COMMANDS", "SETTINGS",
                    "FILES", "ALLOW\\-LIST", "EXIT STATUS", "PORTS"):
        if f"\n.SH {section}\n" not in text:
            fail(f"man page lacks the section {section}")

    unit = root / "usr/lib/systemd/user/kestrowin.service"
    lines = unit.read_text().splitlines()
    for line in ("ExecStart=/usr/bin/kestrowin --headless", "Restart=on-failure"):
        if line not in lines:
            fail(f"user unit lacks {line!r}")
    # Verified as the user's manager reads it, with the executable and manual page
    # it names found inside the tree instead of /usr.
    checked = work / "kestrowin.service"
    checked.write_text("\n".join(re.sub(r"^ExecStart=/usr/", f"ExecStart={root}/usr/", line)
                                 for line in lines) + "\n")
    runtime = work / "runtime"
    runtime.mkdir(mode=0o700, exist_ok=True)
    env = dict(os.environ, MANPATH=str(root / "usr/share/man"),
               XDG_RUNTIME_DIR=os.environ.get("XDG_RUNTIME_DIR") or str(runtime))
    expect_silent("systemd-analyze --user verify",
                  ["systemd-analyze", "--user", "verify", str(checked)], env)


def check_deb(build, work, version):
    need("dpkg-deb", "dpkg-shlibdeps", "lintian")
    out = work / "cpack"
    shutil.rmtree(out, ignore_errors=True)
    status, output = run(["cpack", "-G", "DEB", "--config", str(build / "CPackConfig.cmake"),
                          "-B", str(out)])
    arch = run(["dpkg", "--print-architecture"])[1].strip()
    deb = out / f"kestrowin_{version}_{arch}.deb"
    if status != 0 or not deb.exists():
        sys.exit(f"cpack made no {deb.name} (exit {status}):\n{output}")

    def field(name):
        return run(["dpkg-deb", "-f", str(deb), name])[1].strip()

    for name, want in (("Package", "kestrowin"), ("Version", version), ("Architecture", arch),
                       ("Recommends", "avahi-daemon, pulseaudio | pipewire-pulse"),
                       ("Section", "sound")):
        if field(name) != want:
            fail(f"{name}: {field(name)!r}, expected {want!r}")
    depends = field("Depends")
    for library in ("libqt6gui6", "libqt6widgets6", "libqt6svg6", "hicolor-icon-theme",
                    "libpulse0", "libavahi-client3", "libc6"):
        if not re.search(rf"(^|, ){re.escape(library)}\b", depends):
            fail(f"Depends lacks {library}: {depends!r}")
    for name in ("Maintainer", "Description"):
        if not field(name):
            fail(f"no {name}")

    listing = run(["dpkg-deb", "-c", str(deb)])[1].splitlines()
    files = {}
    for line in listing:
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        if not mode.startswith("d"):
            files[path.removeprefix("./")] = (mode, owner)
    for path in sorted(EXPECTED_FILES - files.keys()):
        fail(f"not in the package: /{path}")
    for path in sorted(files.keys() - EXPECTED_FILES):
        fail(f"in the package but not expected: /{path}")
    for path, (mode, owner) in files.items():
        want = "-rwxr-xr-x" if path == "usr/bin/kestrowin" else "-rw-r--r--"
        if mode != want or owner != "root/root":
            fail(f"/{path}: {mode} {owner}, expected {want} root/root")

    status, output = run(["lintian", "--no-cfg", str(deb)])
    errors = [line for line in output.splitlines() if line.startswith("E:")]
    if errors or status != 0:  # it exits 1 on an error tag, 2 when it could not check
        fail(f"lintian (exit {status}):\n{output}")
    print(output)  # the warnings and notes it leaves, for the log


def main():
    command, build, work = sys.argv[1], Path(sys.argv[2]).resolve(), Path(sys.argv[3]).resolve()
    work.mkdir(parents=True, exist_ok=True)
    if command == "install":
        check_install(build, work)
    else:
        check_deb(build, work, sys.argv[4])
    for message in failures:
        print("FAIL:", message, file=sys.stderr)
    sys.exit(1 if failures else 0)


main()
