#!/usr/bin/python3
"""veyra-status on a desktop of its own: Xvfb, a private session bus with a StatusNotifierWatcher
stand-in and a notification daemon (python3-dbusmock), a private "system" bus with systemd's manager
(python3-dbusmock), and the pyzmq fake agent in a private VEYRA_ROOT. Checked: the service start asked
of systemd, the icon and the menu for the connected, disconnected and authenticating states (with
screenshots in the output directory), a menu click reaching the agent, notification links, the
steering signals.

argv: veyra-status, fake_agent.py, output directory.
"""
import json
import os
import plistlib
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import dbus

APP = sys.argv.pop(1)
FAKE_AGENT = sys.argv.pop(1)
OUT = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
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


class Agent:
    def __init__(self, run):
        self.proc = subprocess.Popen([PY, FAKE_AGENT, run], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.events = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        assert wait_for(lambda: self.seen("ready")), "fake agent not ready"

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.events.append(json.loads(line))

    def seen(self, ev):
        with self.lock:
            return [e for e in self.events if e["ev"] == ev]

    def commands(self, ident):
        tag = struct.pack("=i", ident).hex()
        return [e for e in self.seen("cmd") if e["parts"] and e["parts"][0] == tag]

    def publish(self, *parts):
        self.proc.stdin.write(json.dumps({"op": "publish", "parts": list(parts)}) + "\n")
        self.proc.stdin.flush()

    def status(self, cs, ama="", ztna=""):
        doc = {"cs": cs, "ct": "2026-12-17T10:00:00Z", "ama": ama, "ztna": ztna, "m": []}
        self.publish({"s": "ALL"}, {"i32": 1}, {"s": json.dumps(doc)})

    def settings(self, permissions, reasons=()):
        self.publish({"s": "ALL"}, {"i32": 2}, {"s": json.dumps({"p": permissions, "f": False, "dx": "0", "dr": list(reasons), "s": False, "aslu": ""})})

    def stop(self):
        try:
            self.proc.stdin.write(json.dumps({"op": "quit"}) + "\n")
            self.proc.stdin.flush()
            self.proc.wait(5)
        except Exception:
            self.proc.kill()
            self.proc.wait()


class Desktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.procs = []
        cls.root = tempfile.mkdtemp(prefix="vstatus-")
        os.chmod(cls.root, 0o755)
        os.makedirs(os.path.join(cls.root, DATA), mode=0o755)
        # The sign-in page on a closed loopback port: the sign-in window loads nothing from outside.
        with open(os.path.join(cls.root, DATA, "com.orvalle.veyra.plist"), "wb") as f:
            plistlib.dump({"podHost": "127.0.0.1:9"}, f, fmt=plistlib.FMT_XML)
        cls.run_dir = os.path.join(cls.root, "run/veyra-agent")
        os.makedirs(os.path.join(cls.run_dir, "users"), mode=0o755)
        os.makedirs(OUT, exist_ok=True)
        # X display
        cls.display = cls.start_display()
        # Two private buses: the session bus and one that stands for the system bus.
        cls.session_bus = cls.start_bus()
        cls.system_bus = cls.start_bus()
        cls.env = dict(os.environ, DISPLAY=cls.display, DBUS_SESSION_BUS_ADDRESS=cls.session_bus,
                       DBUS_SYSTEM_BUS_ADDRESS=cls.system_bus, VEYRA_ROOT=cls.root, NO_AT_BRIDGE="1",
                       GDK_BACKEND="x11")
        cls.spawn([PY, "-m", "dbusmock", "--template", "systemd"], env=cls.env)
        cls.spawn([PY, "-m", "dbusmock", "--template", "notification_daemon"], env=cls.env)
        cls.spawn([PY, "-m", "dbusmock", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                   "org.kde.StatusNotifierWatcher"], env=cls.env)
        cls.session = dbus.bus.BusConnection(cls.session_bus)
        cls.system = dbus.bus.BusConnection(cls.system_bus)
        assert wait_for(lambda: cls.session.name_has_owner("org.kde.StatusNotifierWatcher")
                        and cls.session.name_has_owner("org.freedesktop.Notifications")
                        and cls.system.name_has_owner("org.freedesktop.systemd1"))
        watcher = dbus.Interface(cls.session.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                                 "org.freedesktop.DBus.Mock")
        watcher.AddMethod("", "RegisterStatusNotifierItem", "s", "", "")
        watcher.AddMethod("", "RegisterStatusNotifierHost", "s", "", "")
        watcher.AddProperty("", "IsStatusNotifierHostRegistered", True)
        watcher.AddProperty("", "ProtocolVersion", dbus.Int32(0))
        watcher.AddProperty("", "RegisteredStatusNotifierItems", dbus.Array([], signature="s"))
        cls.watcher = watcher
        cls.systemd = dbus.Interface(cls.system.get_object("org.freedesktop.systemd1", "/org/freedesktop/systemd1"),
                                     "org.freedesktop.DBus.Mock")
        cls.systemd.AddMethod("org.freedesktop.systemd1.Manager", "Subscribe", "", "", "")
        cls.systemd.AddMethod("org.freedesktop.systemd1.Manager", "LoadUnit", "s", "o",
                              "ret = dbus.ObjectPath('/org/freedesktop/systemd1/unit/veyra_sysext_service')")
        cls.notifications = dbus.Interface(
            cls.session.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications"),
            "org.freedesktop.DBus.Mock")
        cls.agent = Agent(cls.run_dir)

    @classmethod
    def spawn(cls, argv, **kwargs):
        proc = subprocess.Popen(argv, stdout=kwargs.pop("stdout", subprocess.DEVNULL), **kwargs)
        cls.procs.append(proc)
        return proc

    @classmethod
    def start_display(cls):
        for attempt in range(20):
            number = 600 + (os.getpid() + attempt * 7) % 300
            if os.path.exists("/tmp/.X11-unix/X%d" % number):
                continue
            proc = subprocess.Popen(["Xvfb", ":%d" % number, "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_for(lambda: os.path.exists("/tmp/.X11-unix/X%d" % number) or proc.poll() is not None, 5) \
                    and proc.poll() is None:
                cls.procs.append(proc)
                return ":%d" % number
            proc.kill()
            proc.wait()
        raise RuntimeError("no X display could be started")

    @classmethod
    def start_bus(cls):
        proc = cls.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:tmpdir=/tmp"],
                         stdout=subprocess.PIPE, text=True)
        return proc.stdout.readline().strip()

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        for proc in reversed(cls.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(cls.root, ignore_errors=True)

    def ensure_unit(self):
        if not getattr(Desktop, "unit_added", False):
            self.systemd.AddMockUnit("veyra-sysext.service")
            Desktop.unit_added = True

    def start_calls(self):
        return [c for c in self.systemd.GetCalls() if c[1] == "StartUnit"]

    def test_activation_retries_ten_seconds_after_a_refusal(self):
        # Sorted first: the unit is still unknown to systemd, so the first start fails.
        self.systemd.ClearCalls()
        app = subprocess.Popen([APP], env=self.env)
        self.addCleanup(lambda: (app.poll() is None and app.kill(), app.wait()))
        self.assertTrue(wait_for(lambda: len(self.start_calls()) == 1))
        first = time.monotonic()
        self.ensure_unit()
        self.assertTrue(wait_for(lambda: len(self.start_calls()) == 2, limit=15))
        self.assertGreater(time.monotonic() - first, 9.0)
        time.sleep(2)
        self.assertEqual(len(self.start_calls()), 2, "a started service is not started again")
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(10), 0)

    def start_app(self):
        self.ensure_unit()
        app = subprocess.Popen([APP], env=self.env)
        self.addCleanup(lambda: (app.poll() is None and app.kill(), app.wait()))
        name = wait_for(lambda: self.item_name(app.pid))
        self.assertTrue(name, "the tray item never registered")
        self.assertTrue(wait_for(lambda: self.agent.commands(1) or self.agent.seen("cmd")), "no connection to agent")
        return app, name

    def item_name(self, pid):
        bus = self.session.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        for name in bus.ListNames(dbus_interface="org.freedesktop.DBus"):
            if not name.startswith(":"):
                continue
            try:
                if bus.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus") != pid:
                    continue
                props = self.session.get_object(name, ITEM_PATH).GetAll(
                    "org.kde.StatusNotifierItem", dbus_interface="org.freedesktop.DBus.Properties")
                if props:
                    return name
            except dbus.DBusException:
                continue
        return None

    def item(self, name):
        props = self.session.get_object(name, ITEM_PATH).GetAll(
            "org.kde.StatusNotifierItem", dbus_interface="org.freedesktop.DBus.Properties")
        menu = self.session.get_object(name, props["Menu"])
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
        items = []
        for cid, cprops, _ in layout[2]:
            items.append({"id": int(cid), "label": str(cprops.get("label", "")).replace("_", ""),
                          "visible": bool(cprops.get("visible", True)), "enabled": bool(cprops.get("enabled", True)),
                          "separator": cprops.get("type") == "separator"})
        return str(props["IconName"]), items, menu

    def shown(self, items):
        return [i["label"] for i in items if i["visible"] and not i["separator"]]

    def screenshot(self, name, label):
        path = os.path.join(OUT, "veyra-status-%s.png" % label)
        subprocess.run([PY, os.path.join(HERE, "tray_host.py"), name, path], env=self.env, check=True, timeout=30)
        self.assertGreater(os.path.getsize(path), 1000)

    def test_states_menu_click_and_signals(self):
        app, name = self.start_app()
        # The service start went to systemd.
        self.assertTrue(wait_for(lambda: [c for c in self.systemd.GetCalls() if c[1] == "StartUnit"]))
        start = [c for c in self.systemd.GetCalls() if c[1] == "StartUnit"][0]
        self.assertEqual([str(a) for a in start[2]], ["veyra-sysext.service", "replace"])

        self.agent.settings([True, True, True])
        self.agent.status(3, ama="true", ztna="true")
        self.assertTrue(wait_for(lambda: self.item(name)[0] == "mb_light_connected"))
        icon, items, menu = self.item(name)
        self.assertEqual(self.shown(items), ["Open Orvalle Veyr Agent", "Disable Accelerated Mode", "Disable ZTNA",
                                             "Disable Orvalle Veyr Agent"])
        self.screenshot(name, "connected")

        # A click on the ZTNA item reaches the agent (its disabling command).
        ztna = [i for i in items if i["label"] == "Disable ZTNA"][0]
        before = len(self.agent.commands(2012))
        menu.Event(ztna["id"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface="com.canonical.dbusmenu")
        self.assertTrue(wait_for(lambda: len(self.agent.commands(2012)) > before), "no ZTNA command reached the agent")

        self.agent.status(0)
        self.assertTrue(wait_for(lambda: self.item(name)[0] == "mb_light_disconnected"))
        self.assertEqual(self.shown(self.item(name)[1]), ["Open Orvalle Veyr Agent", "Disable Orvalle Veyr Agent"])
        self.screenshot(name, "disconnected")

        self.agent.status(16)
        self.assertTrue(wait_for(lambda: self.item(name)[0] == "mb_light_disconnected"))
        self.agent.settings([False, True, True])
        self.assertTrue(wait_for(lambda: self.shown(self.item(name)[1]) == ["Open Orvalle Veyr Agent"]))
        self.screenshot(name, "authenticating")

        # Notifications: an https link gets "More Info", another scheme none.
        self.notifications.ClearCalls()
        self.agent.publish({"s": "ALL"}, {"i32": 5}, {"s": "Update"}, {"s": "A new version"},
                           {"s": "https://help.example.test/x"}, {"i32": 0})
        self.agent.publish({"s": "ALL"}, {"i32": 5}, {"s": "Odd"}, {"s": "link"}, {"s": "file:///etc/passwd"},
                           {"i32": 0})
        notes = wait_for(lambda: [c for c in self.notifications.GetCalls() if c[1] == "Notify"] if len(
            [c for c in self.notifications.GetCalls() if c[1] == "Notify"]) >= 2 else None)
        self.assertTrue(notes, "no notifications shown")
        by_title = {str(c[2][3]): [str(a) for a in c[2][5]] for c in notes}
        self.assertEqual(by_title["Update"], ["More Info", "More Info"])
        self.assertEqual(by_title["Odd"], [])

        # SIGUSR1 without the uninstall tool's pipe starts nothing: SIGHUP then simply quits.
        app.send_signal(signal.SIGUSR1)
        time.sleep(0.3)
        app.send_signal(signal.SIGHUP)
        self.assertEqual(app.wait(10), 0)

    def test_uninstall_handshake_answers_through_the_pipe(self):
        pipe = os.path.join(self.root, DATA, "uninstall.%d" % os.getuid())
        os.mkfifo(pipe, 0o600)
        self.addCleanup(os.unlink, pipe)
        app, _ = self.start_app()
        app.send_signal(signal.SIGUSR1)
        time.sleep(1.0)
        app.send_signal(signal.SIGHUP)
        fd = os.open(pipe, os.O_RDONLY)
        answer = b""
        while True:
            chunk = os.read(fd, 64)
            if not chunk:
                break
            answer += chunk
        os.close(fd)
        self.assertEqual(answer, b"Success\n")
        # A termination during or after the answer: SIGTERM exits ("Uninstall completed").
        self.assertIsNone(app.poll())
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
