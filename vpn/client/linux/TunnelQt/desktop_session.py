#!/usr/bin/python3
"""Runs a command inside a throw-away desktop session and removes the session afterwards.

The session: a temporary HOME with its own XDG directories, an X server (Xvfb -displayfd), a
session bus (dbus-daemon with a private configuration: nothing is activated), and two stand-ins
that a desktop provides:
  - a notification server owning org.freedesktop.Notifications that records every call as one
    JSON line ({"method": ..., "args": [...], "sender": ...}, for Notify also the "id" it gave) in
    $ZT_NOTIFICATIONS_LOG, and
    emits ActionInvoked(id, "default") when asked through its method
    com.zanto.test.Notifications.InvokeDefault(u id);
    after each recorded call the stand-in emits com.zanto.test.Recorder.Recorded(s method,
    s json_line) from its object, so tests can await calls instead of polling the logs;
  - a status-notifier watcher (org.kde.StatusNotifierWatcher) whose IsStatusNotifierHostRegistered
    is true, recording registrations in $ZT_WATCHER_LOG; --no-watcher leaves it out, so Qt finds
    no system tray.
The command runs with DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME, XDG_*, ZT_NOTIFICATIONS_LOG and
ZT_WATCHER_LOG set; its exit status is ours.

usage: desktop_session.py [--no-watcher] -- command [args...]
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

SELF = os.path.abspath(__file__)

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


WATCHER_XML = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="com.zanto.test.Recorder">
    <signal name="Recorded"><arg type="s"/><arg type="s"/></signal>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""


# ---- the stand-ins, each run as "desktop_session.py --serve-... LOG" in its own process ----

def serve(kind, log_path):
    import dbus
    import dbus.mainloop.glib
    import dbus.service
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    recorder = []  # the served object, which announces each call

    def record(method, args, sender, **answer):
        line = json.dumps(dict({"method": method, "args": args, "sender": str(sender)}, **answer))
        with open(log_path, "a") as log:
            log.write(line + "\n")
        recorder[0].Recorded(method, line)

    def plain(value):
        if isinstance(value, (dbus.Array, list)):
            return [plain(v) for v in value]
        if isinstance(value, (dbus.Dictionary, dict)):
            return {str(k): plain(v) for k, v in value.items()}
        if isinstance(value, (dbus.String, str)):
            return str(value)
        if isinstance(value, dbus.Boolean):
            return bool(value)
        if isinstance(value, (int, dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32,
                              dbus.UInt64)):
            return int(value)
        return str(value)

    NOTIFY = "org.freedesktop.Notifications"
    RECORDER = "com.zanto.test.Recorder"

    class Notifications(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/org/freedesktop/Notifications")
            self.next_id = 1
            self.open = set()

        @dbus.service.method(NOTIFY, in_signature="susssasa{sv}i", out_signature="u", sender_keyword="sender")
        def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout, sender=None):
            if replaces_id and replaces_id in self.open:
                nid = replaces_id
            else:
                nid = self.next_id
                self.next_id += 1
                self.open.add(nid)
            record("Notify", plain([app_name, replaces_id, app_icon, summary, body, actions, hints, timeout]), sender,
                   id=nid)
            return nid

        @dbus.service.method(NOTIFY, in_signature="u", sender_keyword="sender")
        def CloseNotification(self, nid, sender=None):
            record("CloseNotification", [int(nid)], sender)
            if nid in self.open:
                self.open.discard(nid)
                self.NotificationClosed(nid, 3)

        @dbus.service.method(NOTIFY, out_signature="as")
        def GetCapabilities(self):
            return ["actions", "body"]

        @dbus.service.method(NOTIFY, out_signature="ssss")
        def GetServerInformation(self):
            return ("recording stand-in", "zanto tests", "1", "1.2")

        @dbus.service.signal(NOTIFY, signature="uu")
        def NotificationClosed(self, nid, reason):
            pass

        @dbus.service.signal(NOTIFY, signature="us")
        def ActionInvoked(self, nid, action):
            pass

        @dbus.service.method("com.zanto.test.Notifications", in_signature="u")
        def InvokeDefault(self, nid):
            self.ActionInvoked(nid, "default")

        @dbus.service.signal(RECORDER, signature="ss")
        def Recorded(self, method, line):
            pass

    WATCHER = "org.kde.StatusNotifierWatcher"

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/StatusNotifierWatcher")
            self.items = []

        @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            record("RegisterStatusNotifierItem", [str(service)], sender)
            # A path alone names an object of the sender.
            item = str(sender) + str(service) if str(service).startswith("/") else str(service)
            self.items.append(item)
            self.StatusNotifierItemRegistered(item)

        @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
        def RegisterStatusNotifierHost(self, service, sender=None):
            record("RegisterStatusNotifierHost", [str(service)], sender)

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemRegistered(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemUnregistered(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="")
        def StatusNotifierHostRegistered(self):
            pass

        @dbus.service.signal(RECORDER, signature="ss")
        def Recorded(self, method, line):
            pass

        def properties(self):
            return {"IsStatusNotifierHostRegistered": dbus.Boolean(True),
                    "ProtocolVersion": dbus.Int32(0),
                    "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s")}

        # dbus-python leaves properties out of its introspection data; Qt reads the watcher's
        # properties through an introspected interface, so the whole description is given here.
        @dbus.service.method(dbus.INTROSPECTABLE_IFACE, out_signature="s")
        def Introspect(self):
            return WATCHER_XML

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, name):
            return self.properties()[name]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return self.properties()

    if kind == "notifications":
        recorder.append(Notifications())
        name = dbus.service.BusName(NOTIFY, bus, do_not_queue=True)
    else:
        recorder.append(Watcher())
        name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    signal.signal(signal.SIGTERM, lambda *_: loop.quit())
    loop.run()
    del name


# ---- the session ----

def die_with_parent():
    """In a child before exec: SIGTERM when this script dies, even by SIGKILL (a test runner's
    time-out), so no X server or bus outlives the session."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Session:
    def __init__(self, watcher):
        self.watcher = watcher
        self.processes = []
        self.root = tempfile.mkdtemp(prefix="zt-desktop-")
        self.env = dict(os.environ)

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, env=self.env, preexec_fn=die_with_parent, **kwargs)
        self.processes.append(process)
        return process

    def set_up(self):
        home = os.path.join(self.root, "home")
        paths = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                 "XDG_DATA_HOME": os.path.join(home, ".local/share"), "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                 "XDG_STATE_HOME": os.path.join(home, ".local/state"),
                 "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime")}
        for path in paths.values():
            os.makedirs(path, mode=0o700, exist_ok=True)
        self.env.update(paths)
        self.env["ZT_NOTIFICATIONS_LOG"] = os.path.join(self.root, "notifications.jsonl")
        self.env["ZT_WATCHER_LOG"] = os.path.join(self.root, "watcher.jsonl")
        for name in ("ZT_NOTIFICATIONS_LOG", "ZT_WATCHER_LOG"):
            open(self.env[name], "w").close()
        for name in ("WAYLAND_DISPLAY", "SESSION_MANAGER", "DESKTOP_SESSION", "XDG_CURRENT_DESKTOP"):
            self.env.pop(name, None)
        self.env.update({"QT_QPA_PLATFORM": "xcb", "QT_ACCESSIBILITY": "0", "NO_AT_BRIDGE": "1"})

        # The X server writes its display number to the descriptor once it accepts clients. Clients
        # reach it by its abstract socket: a socket file would need /tmp/.X11-unix, which the server
        # makes and leaves behind.
        read_end, write_end = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                    "-nolisten", "unix", "-noreset"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            display = pipe.readline().strip()
        if not display:
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + display

        bus_dir = os.path.join(self.root, "bus")
        os.mkdir(bus_dir)
        config = os.path.join(self.root, "session.conf")
        with open(config, "w") as out:
            out.write(BUS_CONFIG.format(dir=bus_dir))
        bus = self.start(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        address = bus.stdout.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

        kinds = [("notifications", "ZT_NOTIFICATIONS_LOG")]
        if self.watcher:
            kinds.append(("watcher", "ZT_WATCHER_LOG"))
        for kind, log in kinds:
            server = self.start(["/usr/bin/python3", SELF, "--serve-" + kind, self.env[log]], stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, text=True)
            if server.stdout.readline().strip() != "ready":
                raise RuntimeError("the " + kind + " stand-in did not start")

    def run(self, command):
        test = self.start(command)
        return test.wait()

    def tear_down(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.root)


def main(argv):
    if len(argv) == 3 and argv[1] in ("--serve-notifications", "--serve-watcher"):
        serve(argv[1][len("--serve-"):], argv[2])
        return 0
    watcher = True
    args = argv[1:]
    if args and args[0] == "--no-watcher":
        watcher = False
        args = args[1:]
    if not args or args[0] != "--" or len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    # A time-out of the test runner ends the session cleanly too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    session = Session(watcher)
    try:
        session.set_up()
        return session.run(args[1:])
    finally:
        session.tear_down()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
