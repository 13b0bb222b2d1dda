#!/usr/bin/python3
# A DNS-SD peer that shares no code with Avahi: Debian's python3-zeroconf, which
# runs its own mDNS responder on UDP 5353. It must have a network namespace to
# itself: beside an avahi-daemon both would bind 5353, and the kernel hands a
# unicast answer (zeroconf's first questions ask for those) to one of the two.
#
#   zeroconf_peer.py browse <address> <type>
#       prints what it finds in avahi-browse's parsable form, one line each:
#       "=;kw0;IPv4;<name>;<type>;local;<host>;<address>;<port>;" once a service
#       resolved, "-;kw0;IPv4;<name>;<type>;local" when it goes
#   zeroconf_peer.py publish <address> <type> <name> <port>
#       prints "published;<name>" once the service is registered (probed and
#       announced); on SIGTERM or SIGINT sends the goodbye and exits 0
#
# <address> is this namespace's IPv4 address: only that interface is used.
# <type> as Avahi writes it ("_kestrowin._udp"). Names are escaped the way Avahi's
# tools escape them, as \DDD ('.', '\\', ';' and bytes outside printable ASCII).
import signal
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

RESOLVE_TIMEOUT_MS = 3000


def escape(name):
    out = []
    for byte in name.encode():
        if byte in b".\\;" or byte < 0x20 or byte > 0x7e:
            out.append("\\%03d" % byte)
        else:
            out.append(chr(byte))
    return "".join(out)


def emit(*fields):
    print(";".join(fields), flush=True)


# Set by SIGTERM or SIGINT. The handlers go in first: a signal that comes while
# the service is still being announced must not end the process before its goodbye.
stop = threading.Event()


def wait_for_signal():
    while not stop.wait(0.1):
        pass


def browse(zc, type_):
    full_type = type_ + ".local."
    lock = threading.Lock()

    def instance(name):
        return name[:-len(full_type) - 1] if name.endswith("." + full_type) else name

    def changed(zeroconf, service_type, name, state_change):
        # The browser's own thread: a blocking lookup is allowed here.
        if state_change is ServiceStateChange.Removed:
            with lock:
                emit("-", "kw0", "IPv4", escape(instance(name)), type_, "local")
            return
        if state_change is not ServiceStateChange.Added:
            return
        info = zeroconf.get_service_info(service_type, name, RESOLVE_TIMEOUT_MS)
        if info is None:
            return
        for address in info.parsed_addresses(IPVersion.V4Only):
            with lock:
                emit("=", "kw0", "IPv4", escape(instance(name)), type_, "local",
                     (info.server or "").rstrip("."), address, str(info.port), "")

    browser = ServiceBrowser(zc, full_type, handlers=[changed])
    wait_for_signal()
    browser.cancel()


def publish(zc, address, type_, name, port):
    full_type = type_ + ".local."
    info = ServiceInfo(full_type, "%s.%s" % (name, full_type), port=port,
                       parsed_addresses=[address], server="kw-zeroconf-peer.local.")
    zc.register_service(info)
    emit("published", escape(name))
    wait_for_signal()
    zc.unregister_service(info)  # the goodbye: a TTL 0 announcement


def main(argv):
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    if len(argv) == 4 and argv[1] == "browse":
        command = lambda zc: browse(zc, argv[3])
    elif len(argv) == 6 and argv[1] == "publish":
        command = lambda zc: publish(zc, argv[2], argv[3], argv[4], int(argv[5]))
    else:
        print("usage: zeroconf_peer.py browse <address> <type>\n"
              "       zeroconf_peer.py publish <address> <type> <name> <port>", file=sys.stderr)
        return 2
    zc = Zeroconf(interfaces=[argv[2]], ip_version=IPVersion.V4Only)
    try:
        command(zc)
    finally:
        zc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
