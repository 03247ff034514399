#!/usr/bin/python3
"""veyra-status opening its windows against an agent: Xvfb, private session and "system" buses
(python3-dbusmock: a StatusNotifierWatcher stand-in, a notification daemon, systemd's manager), the
pyzmq fake agent in a private VEYRA_ROOT, and a fake sign-in service (http.server on loopback) named
by the agent's "podHost" setting. Checked: the menu's "Open" item shows the status window; the status
16 shows the sign-in window three seconds later with the service's authentication page loaded; a
status that is not 16 closes it; the agent's authentication request opens it again within the period;
screenshots in the output directory.

argv: veyra-status, fake_agent.py, output directory.
"""
import http.server
import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_support import check, failures, start_display  # noqa: E402

APP, FAKE_AGENT, OUT = sys.argv[1:4]
PY = "/usr/bin/python3"
DATA = "Library/Application Support/Orvalle Veyr Agent"
ITEM_PATH = "/org/ayatana/NotificationItem/veyra_status"


def wait_for(predicate, limit=10.0, step=0.1):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class SignInService(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    requests = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        SignInService.requests.append(self.path)
        if self.path.startswith("/api/v1/check_auth"):
            self.send_response(302)
            self.send_header("Location", "/login")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        text = b"<html><head><title>Login</title></head><body><h1>Sign in to the service</h1></body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)


class Agent:
    def __init__(self, run):
        self.proc = subprocess.Popen([PY, FAKE_AGENT, run], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.events = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        if not wait_for(lambda: self.seen("ready")):
            raise SystemExit("fake agent not ready")

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.events.append(json.loads(line))

    def seen(self, ev):
        with self.lock:
            return [e for e in self.events if e["ev"] == ev]

    def publish(self, *parts):
        self.proc.stdin.write(json.dumps({"op": "publish", "parts": list(parts)}) + "\n")
        self.proc.stdin.flush()

    def status(self, cs):
        doc = {"cs": cs, "ct": "2026-12-17T10:00:00Z", "ama": "", "ztna": "", "m": []}
        self.publish({"s": "ALL"}, {"i32": 1}, {"s": json.dumps(doc)})

    def settings(self, browser=False):
        doc = {"p": [True, True, True], "f": False, "dx": "0", "dr": [], "s": browser, "aslu": ""}
        self.publish({"s": "ALL"}, {"i32": 2}, {"s": json.dumps(doc)})

    def auth_required(self):
        self.publish({"s": "ALL"}, {"i32": 12}, {"u8": 0})

    def stop(self):
        try:
            self.proc.stdin.write(json.dumps({"op": "quit"}) + "\n")
            self.proc.stdin.flush()
            self.proc.wait(5)
        except Exception:
            self.proc.kill()
            self.proc.wait()


def start_bus(procs):
    proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                             "--address=unix:tmpdir=/tmp"], stdout=subprocess.PIPE, text=True)
    procs.append(proc)
    return proc.stdout.readline().strip()


def visible_windows(env, title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()
    return found


def screenshot(env, path):
    code = ("import gi, sys\ngi.require_version('Gdk', '3.0')\nfrom gi.repository import Gdk\n"
            "root = Gdk.get_default_root_window()\n"
            "Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(sys.argv[1], 'png', [], [])\n")
    subprocess.run([PY, "-c", code, path], env=env, check=True, timeout=30)
    check(os.path.getsize(path) > 1000, "screenshot " + os.path.basename(path))


def item_menu(session, pid):
    bus = session.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    for name in bus.ListNames(dbus_interface="org.freedesktop.DBus"):
        if not name.startswith(":"):
            continue
        try:
            if bus.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus") != pid:
                continue
            props = session.get_object(name, ITEM_PATH).GetAll("org.kde.StatusNotifierItem",
                                                               dbus_interface="org.freedesktop.DBus.Properties")
            return session.get_object(name, props["Menu"])
        except dbus.DBusException:
            continue
    return None


def click(menu, label):
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
    for cid, cprops, _ in layout[2]:
        if str(cprops.get("label", "")).replace("_", "") == label:
            menu.Event(cid, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                       dbus_interface="com.canonical.dbusmenu")
            return True
    return False


def main():
    os.makedirs(OUT, exist_ok=True)
    procs = []
    root = tempfile.mkdtemp(prefix="vprogram-")
    os.chmod(root, 0o755)
    data = os.path.join(root, DATA)
    os.makedirs(data, mode=0o755)
    run_dir = os.path.join(root, "run/veyra-agent")
    os.makedirs(os.path.join(run_dir, "users"), mode=0o755)
    home = os.path.join(root, "home")
    os.makedirs(home, mode=0o700)
    service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SignInService)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    with open(os.path.join(data, "com.orvalle.veyra.plist"), "wb") as f:
        plistlib.dump({"podHost": "127.0.0.1:%d" % service.server_address[1]}, f, fmt=plistlib.FMT_XML)
    xvfb, display = start_display()
    agent = None
    app = None
    try:
        session_bus, system_bus = start_bus(procs), start_bus(procs)
        env = dict(os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=session_bus,
                   DBUS_SYSTEM_BUS_ADDRESS=system_bus, VEYRA_ROOT=root, NO_AT_BRIDGE="1", GDK_BACKEND="x11",
                   HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   WEBKIT_DISABLE_COMPOSITING_MODE="1", LIBGL_ALWAYS_SOFTWARE="1")
        for argv in ([PY, "-m", "dbusmock", "--template", "systemd"],
                     [PY, "-m", "dbusmock", "--template", "notification_daemon"],
                     [PY, "-m", "dbusmock", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                      "org.kde.StatusNotifierWatcher"]):
            procs.append(subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL))
        session = dbus.bus.BusConnection(session_bus)
        system = dbus.bus.BusConnection(system_bus)
        if not wait_for(lambda: session.name_has_owner("org.kde.StatusNotifierWatcher")
                        and session.name_has_owner("org.freedesktop.Notifications")
                        and system.name_has_owner("org.freedesktop.systemd1")):
            raise SystemExit("mock services did not start")
        watcher = dbus.Interface(session.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                                 "org.freedesktop.DBus.Mock")
        watcher.AddMethod("", "RegisterStatusNotifierItem", "s", "", "")
        watcher.AddMethod("", "RegisterStatusNotifierHost", "s", "", "")
        watcher.AddProperty("", "IsStatusNotifierHostRegistered", True)
        watcher.AddProperty("", "ProtocolVersion", dbus.Int32(0))
        watcher.AddProperty("", "RegisteredStatusNotifierItems", dbus.Array([], signature="s"))
        systemd = dbus.Interface(system.get_object("org.freedesktop.systemd1", "/org/freedesktop/systemd1"),
                                 "org.freedesktop.DBus.Mock")
        systemd.AddMethod("org.freedesktop.systemd1.Manager", "Subscribe", "", "", "")
        systemd.AddMockUnit("veyra-sysext.service")
        agent = Agent(run_dir)

        app = subprocess.Popen([APP], env=env)
        menu = wait_for(lambda: item_menu(session, app.pid))
        check(menu is not None, "tray item registered")
        check(bool(wait_for(lambda: agent.seen("cmd"))), "the program connected to the agent")
        agent.settings()
        agent.status(3)
        time.sleep(1.0)

        # The menu's first item opens the status window.
        check(click(menu, "Open Orvalle Veyr Agent"), "menu item found")
        check(bool(wait_for(lambda: visible_windows(env, "Veyr Agent"))), "status window shown from the menu")
        time.sleep(0.5)
        screenshot(env, os.path.join(OUT, "program-status-window.png"))

        # Authentication required: the sign-in window three seconds later, with the service's page.
        SignInService.requests.clear()
        started = time.monotonic()
        agent.status(16)
        check(bool(wait_for(lambda: visible_windows(env, "Veyr Agent Sign In"), limit=15)), "sign-in window shown")
        check(time.monotonic() - started > 2.5, "shown after the three-second delay")
        check(bool(wait_for(lambda: "/login" in SignInService.requests, limit=20)),
              "the authentication page was loaded: %r" % SignInService.requests)
        time.sleep(1.5)
        screenshot(env, os.path.join(OUT, "program-signin-window.png"))

        # Connected: the window closes.
        agent.status(3)
        check(bool(wait_for(lambda: not visible_windows(env, "Veyr Agent Sign In"))), "sign-in window closed")

        # A status 16 that ends within the three seconds shows nothing.
        agent.status(16)
        time.sleep(0.5)
        agent.status(3)
        time.sleep(4.0)
        check(not visible_windows(env, "Veyr Agent Sign In"), "not shown when the status left 16 within 3 s")

        # The agent's authentication request outside status 16 opens nothing; within it, the window.
        agent.auth_required()
        time.sleep(4.0)
        check(not visible_windows(env, "Veyr Agent Sign In"), "authentication request ignored while connected")
        agent.status(16)
        check(bool(wait_for(lambda: visible_windows(env, "Veyr Agent Sign In"), limit=15)), "shown again at 16")
        agent.status(3)
        check(bool(wait_for(lambda: not visible_windows(env, "Veyr Agent Sign In"))), "closed again")
        check(bool(visible_windows(env, "Veyr Agent")), "the status window stays open")

        app.terminate()
        check(app.wait(10) == 0, "the program ends on SIGTERM")
    finally:
        if app and app.poll() is None:
            app.kill()
            app.wait()
        if agent:
            agent.stop()
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        xvfb.terminate()
        xvfb.wait()
        service.shutdown()
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("%d failed" % len(failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
