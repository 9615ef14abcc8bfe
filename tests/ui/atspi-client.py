#!/usr/bin/python3
"""A screen reader's view of the OsdFlash window, through AT-SPI (pyatspi),
in a process of its own:  atspi-client.py APPLICATION

Finds the window by its caption and the Update, Minimize and Close push
buttons by role and name, starts the update through Update's press action,
listens to the progress bar's value and to the status line's
announcements until "Finished" is announced, then closes the window
through Close's press action. Prints what it heard; exits 0 when all of it
was as a user of a screen reader needs it, 1 with the reason otherwise."""

import sys
import time

import pyatspi
from gi.repository import GLib

TIMEOUT_S = 90


def fail(why):
    print("FAIL:", why, flush=True)
    sys.exit(1)


def find_application(name):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    fail("no application %r on the accessibility bus" % name)


def descendants(node):
    for child in node:
        if child is None:
            continue
        yield child
        yield from descendants(child)


def press(button):
    actions = button.queryAction()
    names = [actions.getName(i) for i in range(actions.nActions)]
    if "Press" not in names:
        fail("%s has no press action, only %s" % (button.name, names))
    actions.doAction(names.index("Press"))


def main():
    app = find_application(sys.argv[1])
    windows = [w for w in app if w.getRoleName() == "frame" and w.name == "Velto OSD"]
    if len(windows) != 1:
        fail("no frame named by the caption \"Velto OSD\": %s" % [(w.getRoleName(), w.name) for w in app])
    window = windows[0]
    everything = list(descendants(window))
    buttons = {n.name: n for n in everything if n.getRoleName() == "push button"}
    for name in ("Update", "Minimize", "Close"):
        if name not in buttons:
            fail("no push button %r; push buttons: %s" % (name, sorted(buttons)))
    bars = [n for n in everything if n.getRoleName() == "progress bar"]
    if len(bars) != 1:
        fail("%d progress bars" % len(bars))
    bar = bars[0].queryValue()
    if not buttons["Update"].getState().contains(pyatspi.STATE_FOCUSED):
        fail("Update does not have the focus")
    print("found the window, its three buttons and the progress bar;",
          "Update says:", repr(buttons["Update"].description), flush=True)

    values = []
    announced = []

    def on_value(event):
        values.append(bar.currentValue)

    def on_showing(event):
        if event.detail1 == 1 and event.source.getRoleName() == "notification":
            announced.append(event.source.name)
            print("announced:", event.source.name, flush=True)
            if event.source.name == "Finished":
                pyatspi.Registry.stop()

    def on_timeout():
        pyatspi.Registry.stop()
        return False

    pyatspi.Registry.registerEventListener(on_value, "object:property-change:accessible-value")
    pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")
    GLib.timeout_add(0, lambda: press(buttons["Update"]) and False)
    GLib.timeout_add_seconds(TIMEOUT_S, on_timeout)
    pyatspi.Registry.start()

    print("progress values heard:", values, flush=True)
    for status in ("Connected", "Programming .....", "Finished"):
        if status not in announced:
            fail("%r was not announced; heard %s" % (status, announced))
    if announced.index("Connected") > announced.index("Programming .....") or announced[-1] != "Finished":
        fail("announced out of order: %s" % announced)
    if len(set(values)) < 3 or values != sorted(values) or values[-1] != 100:
        fail("the progress value did not rise to 100: %s" % values)
    finished = [n for n in descendants(window) if n.name == "Finished" and n.getRoleName() == "notification"]
    if not finished or not finished[0].getState().contains(pyatspi.STATE_SHOWING):
        fail("\"Finished\" is not showing")

    press(buttons["Close"])
    print("pressed Close", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
