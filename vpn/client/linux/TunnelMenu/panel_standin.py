#!/usr/bin/python3
"""Plays a desktop panel towards a status-notifier item, over the session bus.

usage: panel_standin.py watcher             owns org.kde.StatusNotifierWatcher with a host registered,
                                            prints "ready", then "registered ITEM" for each item
       panel_standin.py ITEM tooltip       prints the item's tool-tip title
       panel_standin.py ITEM layout        AboutToShow, then prints the menu's items, one a line:
                                            "-" for a separator, else "label|enabled|checked"
       panel_standin.py ITEM click LABEL   sends the item with that label the event "clicked"

ITEM is what the item registered with the watcher: "bus-name" or "bus-name/object/path".

Qt asks the watcher for IsStatusNotifierHostRegistered as a declared property, so the watcher's
introspection data declares its properties.
"""

import signal
import sys

import dbus

ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"


def item_object(bus, item):
    name, slash, path = item.partition("/")
    return bus.get_object(name, "/" + path if slash else "/StatusNotifierItem"), name


def menu_of(bus, item):
    obj, name = item_object(bus, item)
    path = obj.Get(ITEM_INTERFACE, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    return dbus.Interface(bus.get_object(name, path), MENU_INTERFACE)


def children(menu):
    menu.AboutToShow(0)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    return [(int(child[0]), dict(child[1])) for child in layout[2]]


WATCHER = "org.kde.StatusNotifierWatcher"

WATCHER_XML = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg direction="out" type="s"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="out" type="v"/></method>
    <method name="GetAll"><arg direction="in" type="s"/><arg direction="out" type="a{sv}"/></method>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg direction="in" type="s"/></method>
    <method name="RegisterStatusNotifierHost"><arg direction="in" type="s"/></method>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>
"""


def watch():
    import dbus.mainloop.glib
    import dbus.service
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/StatusNotifierWatcher")
            self.items = []

        @dbus.service.method(dbus.INTROSPECTABLE_IFACE, out_signature="s")
        def Introspect(self):
            return WATCHER_XML

        @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            item = str(sender) + str(service) if str(service).startswith("/") else str(service)
            self.items.append(item)
            print("registered " + item, flush=True)
            self.StatusNotifierItemRegistered(item)

        @dbus.service.method(WATCHER, in_signature="s")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemRegistered(self, service):
            pass

        def properties(self):
            return {"IsStatusNotifierHostRegistered": dbus.Boolean(True), "ProtocolVersion": dbus.Int32(0),
                    "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s")}

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, name):
            return self.properties()[name]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return self.properties()

    watcher = Watcher()
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    signal.signal(signal.SIGTERM, lambda *_: loop.quit())
    loop.run()
    del name, watcher
    return 0


def main():
    if sys.argv[1:] == ["watcher"]:
        return watch()
    bus = dbus.SessionBus()
    item, command = sys.argv[1], sys.argv[2]
    if command == "tooltip":
        obj, _ = item_object(bus, item)
        tooltip = obj.Get(ITEM_INTERFACE, "ToolTip", dbus_interface=dbus.PROPERTIES_IFACE)
        print(str(tooltip[2]))
        return 0
    menu = menu_of(bus, item)
    entries = children(menu)
    if command == "layout":
        for _, props in entries:
            if props.get("type") == "separator":
                print("-")
            elif props.get("visible", True):
                print("%s|%d|%d" % (props.get("label", ""), bool(props.get("enabled", True)),
                                    int(props.get("toggle-state", 0)) == 1))
        return 0
    if command == "click":
        for ident, props in entries:
            if props.get("label") == sys.argv[3]:
                menu.Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
                return 0
        print("no item %r" % sys.argv[3], file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
