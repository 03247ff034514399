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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
import desktop_support as desktop  # noqa: E402
from desktop_support import DATA, wait_for  # noqa: E402
from gui_support import check, outcome, start_display  # noqa: E402

APP, FAKE_AGENT, OUT = sys.argv[1:4]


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


class Agent(desktop.FakeAgent):
    def __init__(self, run):
        super().__init__(FAKE_AGENT, run)
        if not self.ready:
            raise SystemExit("fake agent not ready")

    def status(self, cs):
        doc = {"cs": cs, "ct": "2026-12-17T10:00:00Z", "ama": "", "ztna": "", "m": []}
        self.publish({"s": "ALL"}, {"i32": 1}, {"s": json.dumps(doc)})

    def settings(self, browser=False):
        doc = {"p": [True, True, True], "f": False, "dx": "0", "dr": [], "s": browser, "aslu": ""}
        self.publish({"s": "ALL"}, {"i32": 2}, {"s": json.dumps(doc)})

    def auth_required(self):
        self.publish({"s": "ALL"}, {"i32": 12}, {"u8": 0})


def start_bus(procs):
    proc, address = desktop.start_bus()
    procs.append(proc)
    return address


def visible_windows(env, title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()
    return found


def screenshot(env, path):
    check(desktop.save_screen(env, path) > 1000, "screenshot " + os.path.basename(path))


def click(session, name, label):
    _, items, menu = desktop.item(session, name)
    for i in items:
        if i["label"] == label:
            desktop.click(menu, i["id"])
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
        for argv in (desktop.SYSTEMD_MOCK, desktop.NOTIFICATION_MOCK, desktop.WATCHER_MOCK):
            procs.append(subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL))
        session = dbus.bus.BusConnection(session_bus)
        system = dbus.bus.BusConnection(system_bus)
        if not desktop.services_up(session, system):
            raise SystemExit("mock services did not start")
        desktop.set_up_watcher(session)
        desktop.systemd_manager(system, load_unit=False).AddMockUnit(desktop.UNIT)
        agent = Agent(run_dir)

        app = subprocess.Popen([APP], env=env)
        name = wait_for(lambda: desktop.item_name(session, app.pid))
        check(name is not None, "tray item registered")
        check(bool(wait_for(lambda: agent.seen("cmd"))), "the program connected to the agent")
        agent.settings()
        agent.status(3)
        time.sleep(1.0)

        # The menu's first item opens the status window.
        check(click(session, name, "Open Orvalle Veyr Agent"), "menu item found")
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
        desktop.stop_processes(procs)
        xvfb.terminate()
        xvfb.wait()
        service.shutdown()
        shutil.rmtree(root, ignore_errors=True)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
