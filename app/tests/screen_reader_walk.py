#!/usr/bin/env python3
"""Walks QuilloBar's settings window as a screen reader does, over the AT-SPI bus.

Usage: screen_reader_walk.py QUILLOBAR HOME

Starts Xvfb and `QUILLOBAR --preview-settings` with accessibility on, presses Tab through the
window (keys go through the AT-SPI registry and the X server, as typed) and prints one line per
Tab stop: "role | name | labelled by". Then it presses Return in the key field and prints the
AT-SPI events the status change sent ("event | role | name"). Run it inside a private session
bus (dbus-run-session). Exit status 77: Xvfb could not start.
"""

import os
import subprocess
import sys
import time

TAB, RETURN = 0xFF09, 0xFF0D


def start_xvfb():
    # -noreset: by default the server resets when its last client leaves, and the accessibility
    # bus launcher connects (to mark the root window) and leaves just as QuilloBar connects.
    try:
        read, write = os.pipe()
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        return None, None
    os.close(write)
    number = b""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            break
        number += chunk
    os.close(read)
    if not number.strip():
        server.kill()
        return None, None
    return server, ":" + number.decode().strip()


def main():
    quillobar, home = sys.argv[1], sys.argv[2]
    server, display = start_xvfb()
    if not server:
        print("Xvfb could not start", file=sys.stderr)
        return 77
    os.environ["DISPLAY"] = display
    # The accessibility bus and its registry start on demand from the session bus: they need the
    # display to type into it.
    subprocess.run(["dbus-update-activation-environment", "DISPLAY"], check=True)
    env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1",
               HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_RUNTIME_DIR=home, XDG_DATA_HOME=home + "/.local/share",
               XDG_CURRENT_DESKTOP="", QT_QPA_PLATFORMTHEME="")
    log = open(os.path.join(home, "quillobar.log"), "w+")
    app = subprocess.Popen([quillobar, "--preview-settings"], env=env, stdout=subprocess.DEVNULL, stderr=log)
    try:
        status = walk(app)
        if status != 0:
            log.seek(0)
            print("QuilloBar said: " + log.read(), file=sys.stderr)
        return status
    finally:
        app.terminate()
        try:
            app.wait(5)
        except subprocess.TimeoutExpired:
            app.kill()
        server.terminate()
        server.wait(5)


def walk(app):
    import pyatspi
    from gi.repository import GLib

    def pump(seconds):
        context = GLib.MainContext.default()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            while context.iteration(False):
                pass
            time.sleep(0.01)

    def find_window():
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            application = desktop.getChildAtIndex(index)
            if application is not None and application.name == "Quillo":
                for window_index in range(application.childCount):
                    window = application.getChildAtIndex(window_index)
                    if window is not None and window.name == "Quillo":
                        return window
        return None

    def focused(root):
        stack = [root]
        while stack:
            node = stack.pop()
            try:
                state = node.getState()
                if state.contains(pyatspi.STATE_FOCUSED) and node.getRole() != pyatspi.ROLE_FRAME:
                    return node
                if state.contains(pyatspi.STATE_SHOWING) or node is root:
                    stack.extend(node.getChildAtIndex(i) for i in range(node.childCount))
            except Exception:
                continue
        return None

    def describe(node):
        labels = []
        for relation in node.getRelationSet():
            if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
                labels += [relation.getTarget(i).name for i in range(relation.getNTargets())]
        group = ""
        if node.getRole() == pyatspi.ROLE_RADIO_BUTTON and node.parent is not None:
            group = " | in " + node.parent.getRoleName() + " " + node.parent.name
        return f"{node.getRoleName()} | {node.name} | {', '.join(labels)}{group}"

    def key(keysym):
        pyatspi.Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)

    window, deadline = None, time.monotonic() + 45
    while window is None and time.monotonic() < deadline:
        if app.poll() is not None:
            print("QuilloBar ended with status %d" % app.returncode, file=sys.stderr)
            return 1
        window = find_window()
        pump(0.2)
    if window is None:
        print("no settings window on the AT-SPI bus", file=sys.stderr)
        return 1

    def settle(previous):
        node, end = None, time.monotonic() + 3
        while time.monotonic() < end:
            pump(0.05)
            node = focused(window)
            if node is not None and describe(node) != previous:
                return node
        return node

    first = settle(None)
    if first is None:
        print("nothing in the window has the focus", file=sys.stderr)
        return 1
    stops, node = [], first
    while len(stops) < 40:
        line = describe(node)
        if stops and line == stops[0]:
            break
        stops.append(line)
        key(TAB)
        node = settle(line)
        if node is None:
            break
    for line in stops:
        print("stop | " + line)

    # Back to the key field (the first stop), then Return: the status changes.
    events = []

    def heard(event):
        try:
            role = event.source.getRoleName()
            name = event.source.name
        except Exception:
            return
        if role in ("notification", "status bar", "label"):
            events.append(f"{event.type} | {role} | {name}")

    pyatspi.Registry.registerEventListener(heard, "object:state-changed:showing",
                                           "object:property-change:accessible-name")
    pump(0.3)
    key(RETURN)
    pump(1.5)
    for line in events:
        print("event | " + line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
