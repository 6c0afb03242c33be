#!/usr/bin/python3
# A stand-in for the RealtimeKit service (org.freedesktop.RealtimeKit1) on a private bus, for the
# tests of Velmora's D-Bus client: it answers the properties a client reads and, as rtkit-daemon
# does, grants round-robin real-time scheduling (with reset-on-fork) up to its maximum priority to a
# thread whose process has limited its real-time run time; it sets the scheduling itself, so it
# runs as root. Prints "ready" once it owns its name.
#
#   rtkit_standin.py BUS_ADDRESS
import os, sys
import dbus, dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.RealtimeKit1"
MAX_PRIORITY = 20
RTTIME_MAX = 200000

class Kit(dbus.service.Object):
    @dbus.service.method(IFACE, in_signature="ttu", out_signature="")
    def MakeThreadRealtimeWithPID(self, pid, tid, priority):
        if priority > MAX_PRIORITY:
            raise dbus.exceptions.DBusException("priority above the maximum", name="org.freedesktop.DBus.Error.AccessDenied")
        with open("/proc/%d/limits" % pid) as f:
            line = [l for l in f if l.startswith("Max realtime timeout")][0]
        hard = line.split()[4]
        if hard == "unlimited" or int(hard) > RTTIME_MAX:
            raise dbus.exceptions.DBusException("RLIMIT_RTTIME not set", name="org.freedesktop.DBus.Error.AccessDenied")
        os.sched_setscheduler(int(tid), os.SCHED_RR | os.SCHED_RESET_ON_FORK, os.sched_param(int(priority)))
        print("granted %d/%d at %d" % (pid, tid, priority), flush=True)

    @dbus.service.method(IFACE, in_signature="tti", out_signature="")
    def MakeThreadHighPriorityWithPID(self, pid, tid, nice):
        os.setpriority(os.PRIO_PROCESS, int(tid), int(nice))

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        values = {"MaxRealtimePriority": dbus.Int32(MAX_PRIORITY), "RTTimeUSecMax": dbus.Int64(RTTIME_MAX),
                  "MinNiceLevel": dbus.Int32(-15)}
        return values[prop]

DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
name = dbus.service.BusName(IFACE, bus)
Kit(bus, "/org/freedesktop/RealtimeKit1")
print("ready", flush=True)
GLib.MainLoop().run()
