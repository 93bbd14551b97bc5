#!/usr/bin/python3
# A stand-in for ModemManager on a private system bus (DBUS_SYSTEM_BUS_ADDRESS), for the OTA
# clients' port-holder cases: a root process named ModemManager that keeps the modem's tty open,
# lists one modem with that tty as its port (GetManagedObjects) and answers InhibitDevice, closing
# the tty when it agrees to keep off the modem, as ModemManager does.
#
# Usage: fake_modem_manager.py TTY READY [--refuse]
#   TTY      the modem's tty; its port name is the name of the device it leads to
#   READY    written once the name is on the bus and the tty open
#   --refuse InhibitDevice fails (not authorised), and the tty stays open
import ctypes
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MODEM_MANAGER = "org.freedesktop.ModemManager1"
PATH = "/org/freedesktop/ModemManager1"
DEVICE = "/sys/devices/fake-modem"


class ModemManager(dbus.service.Object):
    def __init__(self, bus, tty, refuse):
        super().__init__(bus, PATH)
        self.port = os.path.basename(os.path.realpath(tty))
        self.refuse = refuse
        self.fd = os.open(tty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)

    @dbus.service.method("org.freedesktop.DBus.ObjectManager", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        modem = {
            "Device": dbus.String(DEVICE, variant_level=1),
            "Ports": dbus.Array([dbus.Struct((self.port, dbus.UInt32(1)))], signature="(su)", variant_level=1),
        }
        return {dbus.ObjectPath(PATH + "/Modem/0"): {MODEM_MANAGER + ".Modem": modem}}

    @dbus.service.method(MODEM_MANAGER, in_signature="sb")
    def InhibitDevice(self, uid, inhibit):
        if self.refuse:
            raise dbus.exceptions.DBusException("not authorized", name=MODEM_MANAGER + ".Error.Core.Unauthorized")
        if inhibit and self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def main():
    tty, ready = sys.argv[1], sys.argv[2]
    refuse = "--refuse" in sys.argv[3:]
    ctypes.CDLL(None).prctl(15, b"ModemManager", 0, 0, 0)  # PR_SET_NAME
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    name = dbus.service.BusName(MODEM_MANAGER, bus)
    manager = ModemManager(bus, tty, refuse)
    with open(ready + ".new", "w") as file:
        file.write("ready\n")
    os.rename(ready + ".new", ready)
    GLib.MainLoop().run()
    del name, manager


if __name__ == "__main__":
    main()
