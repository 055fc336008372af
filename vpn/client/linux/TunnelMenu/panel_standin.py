#!/usr/bin/python3
"""Plays a desktop panel towards a status-notifier item, over the session bus.

usage: panel_standin.py ITEM tooltip       prints the item's tool-tip title
       panel_standin.py ITEM layout        AboutToShow, then prints the menu's items, one a line:
                                            "-" for a separator, else "label|enabled|checked"
       panel_standin.py ITEM click LABEL   sends the item with that label the event "clicked"
       panel_standin.py ITEM icon          prints the item's icon pixmaps, one a line: "width height
                                            hex", the pixels as ARGB32 in network byte order

ITEM is what the item registered with the watcher: "bus-name" or "bus-name/object/path".
"""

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


def main():
    bus = dbus.SessionBus()
    item, command = sys.argv[1], sys.argv[2]
    if command == "tooltip":
        obj, _ = item_object(bus, item)
        tooltip = obj.Get(ITEM_INTERFACE, "ToolTip", dbus_interface=dbus.PROPERTIES_IFACE)
        print(str(tooltip[2]))
        return 0
    if command == "icon":
        obj, _ = item_object(bus, item)
        for width, height, pixels in obj.Get(ITEM_INTERFACE, "IconPixmap", dbus_interface=dbus.PROPERTIES_IFACE):
            print("%d %d %s" % (width, height, bytes(pixels).hex()))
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
