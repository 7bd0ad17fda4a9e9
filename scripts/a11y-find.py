#!/usr/bin/python3
"""Finds a showing widget on an accessibility (AT-SPI) bus, as a screen reader would, and prints its
centre on the screen: "x y", or with --text the text it holds (with --description, its accessible
description: what a drawn widget, as the subtitle card, says it shows). Used by scripts/bench.sh to press the
panel's buttons wherever the layout puts them, and by the tests to read a field. With --checked
only a checked one counts (a radio button or a check box that is on), with --pressed only one held
down now (a button pressed and not yet released); with --press only an enabled
one counts (Qt ignores the action of a disabled button: "pressed" would stand for nothing), pressed
through its first action, as a screen reader presses it, wherever a scrolled view puts it, and
"pressed" printed; with --in NAME only one inside an object named NAME counts (a dialog, by its
title, where the window behind has a button of the same name). With --start the point printed is
near its start, not its centre: where a check box or a radio button takes a click when its row is
wider than its text.

  a11y-find.py [--text | --description | --checked | --pressed | --press | --start] [--in NAME] BUS_ADDRESS ROLE_NAME ACCESSIBLE_NAME

Walks the tree of every application on the bus (each exports its root at
/org/a11y/atspi/accessible/root) and takes the first object whose role name and accessible name
match and which is showing. Exits 1 when there is none.
"""

import sys

from gi.repository import Gio, GLib

ROOT = "/org/a11y/atspi/accessible/root"
ACCESSIBLE = "org.a11y.atspi.Accessible"
STATE_CHECKED = 4  # AtspiStateType
STATE_ENABLED = 8
STATE_PRESSED = 20
STATE_SHOWING = 25
TIMEOUT_MS = 2000


def call(bus, name, path, interface, method, args=None, reply=None):
    return bus.call_sync(name, path, interface, method, args,
                         GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, TIMEOUT_MS, None).unpack()


def find(bus, application, role_name, accessible_name, text, checked, within, press=False, start=False,
         description=False, pressed=False):
    seen = set()
    pending = [(application, ROOT, within is None)]
    while pending:
        name, path, inside = pending.pop(0)
        if (name, path) in seen:
            continue
        seen.add((name, path))
        try:
            if path != ROOT:
                role = call(bus, name, path, ACCESSIBLE, "GetRoleName", reply="(s)")[0]
                label = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                             GLib.Variant("(ss)", (ACCESSIBLE, "Name")), "(v)")[0]
                if inside and role == role_name and label == accessible_name:
                    states = call(bus, name, path, ACCESSIBLE, "GetState", reply="(au)")[0]
                    if len(states) > 0 and states[0] >> STATE_SHOWING & 1 and (
                            not checked or states[0] >> STATE_CHECKED & 1) and (
                            not pressed or states[0] >> STATE_PRESSED & 1) and (
                            not press or states[0] >> STATE_ENABLED & 1):
                        if description:
                            return (call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                                         GLib.Variant("(ss)", (ACCESSIBLE, "Description")), "(v)")[0],)
                        if text:
                            return (call(bus, name, path, "org.a11y.atspi.Text", "GetText",
                                         GLib.Variant("(ii)", (0, -1)), "(s)")[0],)
                        if press:
                            call(bus, name, path, "org.a11y.atspi.Action", "DoAction",
                                 GLib.Variant("(i)", (0,)), "(b)")
                            return ("pressed",)
                        x, y, w, h = call(bus, name, path, "org.a11y.atspi.Component", "GetExtents",
                                          GLib.Variant("(u)", (0,)), "((iiii))")[0]
                        return (x + min(w // 2, 10) if start else x + w // 2), y + h // 2
                inside = inside or label == within
            children = call(bus, name, path, ACCESSIBLE, "GetChildren", reply="(a(so))")[0]
        except GLib.Error:
            continue
        pending.extend((child_name or name, child_path, inside) for child_name, child_path in children)
    return None


def main():
    arguments = sys.argv[1:]
    text = arguments[:1] == ["--text"]
    checked = arguments[:1] == ["--checked"]
    pressed = arguments[:1] == ["--pressed"]
    press = arguments[:1] == ["--press"]
    start = arguments[:1] == ["--start"]
    description = arguments[:1] == ["--description"]
    if text or checked or pressed or press or start or description:
        arguments = arguments[1:]
    within = None
    if arguments[:1] == ["--in"] and len(arguments) > 1:
        within = arguments[1]
        arguments = arguments[2:]
    if len(arguments) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    address, role_name, accessible_name = arguments
    bus = Gio.DBusConnection.new_for_address_sync(
        address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "ListNames", reply="(as)")[0]
    for application in names:
        if application.startswith(":") and application != bus.get_unique_name():
            found = find(bus, application, role_name, accessible_name, text, checked, within, press, start,
                         description, pressed)
            if found:
                print(*found)
                return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
