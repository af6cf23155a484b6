#!/usr/bin/env python3
"""Records what a screen reader hears from QuilloBar's windows, over the AT-SPI bus.

Usage: screen_reader_events.py QUILLOBAR HOME

Starts Xvfb and `QUILLOBAR --preview-settings` (both destinations, one delivery on record) with
accessibility on, then acts as a person at the keyboard would, through the AT-SPI registry and
the X server: types, deletes and pastes a delivery key and a webhook, shows and hides them,
changes each list, switches automatic delivery, opens Advanced and the Deliveries window. It
prints, for each step, "step | what was done", then every AT-SPI event that reached the bus
("event | type | role | name | detail1 | detail2 | data"), and what the secret fields say when
asked ("property | field | what | value"). The Deliveries table is printed as "table | ..."
lines. The secrets typed are printed first ("secret | text"). Run it inside a private session
bus (dbus-run-session). Exit status 77: Xvfb could not start.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from screen_reader_walk import start_xvfb  # noqa: E402

KEY_SECRET = "Zq7Xj9Vw"
WEBHOOK_SECRET = "https://usetrmnl.com/api/plugin_settings/Hk4Rm8Tp/image"
RETURN, SPACE, DOWN, UP, BACKSPACE, DELETE, TAB = 0xFF0D, 0x20, 0xFF54, 0xFF52, 0xFF08, 0xFFFF, 0xFF09


def prepare(home):
    config = os.path.join(home, ".config", "Quillo")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "QuilloBar.ini"), "w") as settings:
        settings.write("[General]\ndestination=both\nmaxPages=3\n")
    display = os.path.join(home, ".config", "quillo", "displays", "aaaa")
    os.makedirs(display, exist_ok=True)
    with open(os.path.join(display, "last-synced.json"), "w") as receipt:
        receipt.write('{"digest":"d","issue":"2026-12-15-morning","uploadedAt":1797325200}')


def main():
    quillobar, home = sys.argv[1], sys.argv[2]
    prepare(home)
    server, display = start_xvfb()
    if not server:
        print("Xvfb could not start", file=sys.stderr)
        return 77
    os.environ["DISPLAY"] = display
    subprocess.run(["dbus-update-activation-environment", "DISPLAY"], check=True)
    env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1",
               HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_RUNTIME_DIR=home, XDG_DATA_HOME=home + "/.local/share",
               XDG_CURRENT_DESKTOP="", QT_QPA_PLATFORMTHEME="", CUPS_SERVER="/nonexistent/cups.sock")
    log = open(os.path.join(home, "quillobar.log"), "w+")
    app = subprocess.Popen([quillobar, "--preview-settings"], env=env, stdout=subprocess.DEVNULL, stderr=log)
    try:
        status = record(app)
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


def record(app):
    import pyatspi
    from gi.repository import GLib

    def pump(seconds):
        context = GLib.MainContext.default()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            while context.iteration(False):
                pass
            time.sleep(0.01)

    def application():
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            candidate = desktop.getChildAtIndex(index)
            if candidate is not None and candidate.name == "Quillo":
                return candidate
        return None

    def window(name):
        found = application()
        if found is None:
            return None
        for index in range(found.childCount):
            child = found.getChildAtIndex(index)
            if child is not None and child.name == name:
                return child
        return None

    def find(root, role, name):
        roles = role if isinstance(role, tuple) else (role,)
        stack = [root]
        while stack:
            node = stack.pop()
            try:
                if node.getRoleName() in roles and node.name == name:
                    return node
                stack.extend(node.getChildAtIndex(i) for i in range(node.childCount))
            except Exception:
                continue
        return None

    def clean(text):
        return str(text).replace("\n", "\\n")

    events = []

    def heard(event):
        try:
            role, name = event.source.getRoleName(), event.source.name
        except Exception:
            role, name = "?", "?"
        data = event.any_data
        if hasattr(data, "getRoleName"):
            try:
                data = f"{data.getRoleName()} {data.name}"
            except Exception:
                data = "object"
        events.append(f"event | {event.type} | {role} | {clean(name)} | {event.detail1} | {event.detail2} | "
                      f"{clean(data if data is not None else '')}")

    def flush():
        pump(0.4)
        for line in events:
            print(line)
        events.clear()

    def step(what):
        flush()
        print("step | " + what)

    def key(keysym):
        pyatspi.Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)
        pump(0.08)

    def control(keysym):
        pyatspi.Registry.generateKeyboardEvent(4, None, pyatspi.KEY_LOCKMODIFIERS)
        key(keysym)
        pyatspi.Registry.generateKeyboardEvent(4, None, pyatspi.KEY_UNLOCKMODIFIERS)
        pump(0.08)

    def type_text(text):
        for character in text:
            pyatspi.Registry.generateKeyboardEvent(0, character, pyatspi.KEY_STRING)
            pump(0.03)

    def focus(node):
        node.queryComponent().grabFocus()
        pump(0.3)

    def properties(label, node):
        text = node.queryText()
        print(f"property | {label} | name | {clean(node.name)}")
        print(f"property | {label} | description | {clean(node.description)}")
        print(f"property | {label} | text | {clean(text.getText(0, -1))}")
        print(f"property | {label} | characters | {text.characterCount}")
        for index in range(text.getNSelections()):
            start, end = text.getSelection(index)
            print(f"property | {label} | selection | {clean(text.getText(start, end))}")

    main_window, deadline = None, time.monotonic() + 45
    pyatspi.Registry.registerEventListener(heard, "object", "focus", "window")
    while main_window is None and time.monotonic() < deadline:
        if app.poll() is not None:
            print("QuilloBar ended with status %d" % app.returncode, file=sys.stderr)
            return 1
        main_window = window("Quillo")
        pump(0.2)
    if main_window is None:
        print("no settings window on the AT-SPI bus", file=sys.stderr)
        return 1
    print("secret | " + KEY_SECRET)
    print("secret | " + WEBHOOK_SECRET)
    print("step | the settings window opens")
    pump(2.0)
    print(f"window | {main_window.getRoleName()} | {main_window.name}")

    buttons = ("check box", "toggle button", "push button")
    field, eye = find(main_window, "password text", "Delivery key"), find(main_window, buttons, "Show key")
    hook, hook_eye = find(main_window, "password text", "Webhook"), find(main_window, buttons, "Show address")
    if None in (field, eye, hook, hook_eye):
        flush()
        print("secret fields or their eyes not found", file=sys.stderr)
        return 1
    for label, node, show, secret in (("key", field, eye, KEY_SECRET), ("webhook", hook, hook_eye, WEBHOOK_SECRET)):
        step(f"{label}: type it")
        focus(node)
        type_text(secret)
        flush()
        properties(label, node)
        step(f"{label}: delete two characters, select all and delete")
        key(BACKSPACE)
        key(BACKSPACE)
        control(ord("a"))
        flush()
        properties(label, node)
        key(BACKSPACE)
        step(f"{label}: type it again, show it and copy it")
        type_text(secret)
        focus(show)
        key(SPACE)
        pump(1.5)  # each announcement is heard before the next
        focus(node)
        control(ord("a"))
        control(ord("c"))
        step(f"{label}: hide it")
        focus(show)
        key(SPACE)
        step(f"{label}: select all, delete and paste it")
        focus(node)
        control(ord("a"))
        key(DELETE)
        control(ord("v"))
        flush()
        properties(label, node)

    # The lists follow the destination's chosen segment ("Both") in the Tab order.
    step("Deliver to: focus Both")
    focus(find(main_window, "radio button", "Both"))
    for name in ("Printer", "Pages", "Display"):
        step(f"list {name}: Tab to it")
        key(TAB)
        step(f"list {name}: Down")
        key(DOWN)
        step(f"list {name}: Up")
        key(UP)

    automatic = find(main_window, "check box", "Deliver new issues automatically")
    step("switch Deliver new issues automatically: focus it and press Space")
    focus(automatic)
    key(SPACE)
    pump(1.5)
    advanced = find(main_window, "push button", "Advanced")
    step("Advanced: focus it and press Space")
    focus(advanced)
    key(SPACE)
    pump(1.5)
    step("Advanced: press Space again, and once more")
    key(SPACE)
    pump(1.5)
    key(SPACE)
    pump(1.5)

    step("Deliveries…: press it")
    deliveries_button = find(main_window, "push button", "Deliveries\u2026")
    focus(deliveries_button)
    key(SPACE)
    pump(1.5)
    flush()
    deliveries = window("Deliveries")
    if deliveries is None:
        print("no Deliveries window", file=sys.stderr)
        return 1
    print(f"window | {deliveries.getRoleName()} | {deliveries.name}")
    for node in iter_nodes(deliveries):
        try:
            table = node.queryTable()
        except Exception:
            continue
        print(f"table | {node.getRoleName()} | {node.name} | {table.nRows} rows | {table.nColumns} columns")
        print("table | headers | " + " | ".join(
            clean(table.getColumnHeader(c).name) if table.getColumnHeader(c) else "" for c in range(table.nColumns)))
        for row in range(table.nRows):
            cells = [table.getAccessibleAt(row, c) for c in range(table.nColumns)]
            print(f"table | row {row + 1} | " + " | ".join(clean(c.name) if c else "" for c in cells))
        break
    step("Deliveries: Escape")
    key(0xFF1B)
    flush()
    return 0


def iter_nodes(root):
    stack = [root]
    while stack:
        node = stack.pop()
        yield node
        try:
            stack.extend(node.getChildAtIndex(i) for i in range(node.childCount))
        except Exception:
            continue


if __name__ == "__main__":
    sys.exit(main())
