#!/usr/bin/python3
"""A stand-in for a desktop panel's tray: draws what a StatusNotifierItem publishes (its icon from the
item's theme path, its menu from the item's com.canonical.dbusmenu layout: hidden items left out,
disabled ones greyed) into a window on the X display, and saves a screenshot of the screen.

argv: item bus name, output PNG.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib, Gtk  # noqa: E402

NAME, OUT = sys.argv[1], sys.argv[2]
ITEM_PATH = "/org/ayatana/NotificationItem/veyra_status"


def call(bus, path, iface, method, args, reply):
    return bus.call_sync(NAME, path, iface, method, args, GLib.VariantType(reply), 0, 5000, None).unpack()


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    props = call(bus, ITEM_PATH, "org.freedesktop.DBus.Properties", "GetAll",
                 GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]
    _, layout = call(bus, props["Menu"], "com.canonical.dbusmenu", "GetLayout",
                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    win = Gtk.Window(title="tray")
    win.move(0, 0)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
    box.set_border_width(8)
    bar = Gtk.Box(spacing=8)
    icon_file = "%s/%s.svg" % (props["IconThemePath"], props["IconName"])
    bar.pack_start(Gtk.Image.new_from_pixbuf(GdkPixbuf.Pixbuf.new_from_file_at_size(icon_file, 44, 44)), False, False, 0)
    bar.pack_start(Gtk.Label(label="%s  [%s]" % (props.get("Title", ""), props["IconName"])), False, False, 0)
    box.pack_start(bar, False, False, 0)
    for child in layout[2]:
        cid, cprops, _ = child
        if not cprops.get("visible", True):
            continue
        if cprops.get("type") == "separator":
            box.pack_start(Gtk.Separator(), False, False, 2)
            continue
        label = Gtk.Label(label=cprops.get("label", "").replace("_", ""), xalign=0)
        label.set_sensitive(cprops.get("enabled", True))
        box.pack_start(label, False, False, 0)
    win.add(box)
    win.show_all()

    def shoot():
        root = win.get_window()
        w, h = root.get_width(), root.get_height()
        from gi.repository import Gdk
        pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, w, h)
        pixbuf.savev(OUT, "png", [], [])
        Gtk.main_quit()
        return False

    GLib.timeout_add(500, shoot)
    Gtk.main()


if __name__ == "__main__":
    main()
