#!/usr/bin/env python3
"""Stand-in for logind's sleep inhibitors, for the tests of the service's TransferAwake.

Owns org.freedesktop.login1 on the D-Bus bus given by --bus (a private dbus-daemon the test
started) and answers org.freedesktop.login1.Manager.Inhibit(what, who, why, mode) as logind
does: with a file descriptor whose closing gives the inhibitor back. Records each inhibitor and
its release as JSON lines in --record; with --refuse, answers every Inhibit with
org.freedesktop.DBus.Error.AccessDenied instead.

Prints exactly one line, "READY", to stdout once it owns the name. Stops on SIGTERM or SIGINT.
Needs dbus-python and PyGObject (python3-dbus, python3-gi). See tools/README.md.
"""

import argparse
import json
import os
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.login1.Manager"


class Recorder:
    def __init__(self, path):
        self.path = path
        self.next_id = 1

    def write(self, entry):
        with open(self.path, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")


class Manager(dbus.service.Object):
    def __init__(self, bus, recorder, refuse):
        super().__init__(bus, "/org/freedesktop/login1")
        self.recorder = recorder
        self.refuse = refuse

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        if self.refuse:
            self.recorder.write({"event": "refused", "what": str(what)})
            raise dbus.exceptions.DBusException(
                "not allowed for the test", name="org.freedesktop.DBus.Error.AccessDenied")
        number = self.recorder.next_id
        self.recorder.next_id += 1
        # As logind: the caller gets the writing end of a pipe; once every copy of it is
        # closed, the reading end kept here reports a hang-up and the inhibitor is gone.
        reading, writing = os.pipe()
        self.recorder.write({"event": "inhibit", "id": number, "what": str(what),
                             "who": str(who), "why": str(why), "mode": str(mode)})

        def released(fd, _condition):
            os.close(fd)
            self.recorder.write({"event": "released", "id": number})
            return False

        GLib.io_add_watch(reading, GLib.IO_HUP | GLib.IO_ERR, released)
        handed = dbus.types.UnixFd(writing)
        os.close(writing)
        return handed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bus", required=True, help="the bus address (unix:path=...)")
    parser.add_argument("--record", required=True, help="the JSON-lines file of inhibitors")
    parser.add_argument("--refuse", action="store_true", help="refuse every Inhibit")
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.bus)
    recorder = Recorder(args.record)
    open(args.record, "w", encoding="utf-8").close()
    name = dbus.service.BusName("org.freedesktop.login1", bus)
    manager = Manager(bus, recorder, args.refuse)

    loop = GLib.MainLoop()
    for number in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, loop.quit)
    sys.stdout.write("READY\n")
    sys.stdout.flush()
    loop.run()
    del manager, name


if __name__ == "__main__":
    main()
