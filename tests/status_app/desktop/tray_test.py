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
import time
import unittest

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "support"))
import desktop_support as desktop  # noqa: E402
from desktop_support import DATA, PY, wait_for  # noqa: E402

APP = sys.argv.pop(1)
FAKE_AGENT = sys.argv.pop(1)
OUT = sys.argv.pop(1)


class Agent(desktop.FakeAgent):
    def __init__(self, run):
        super().__init__(FAKE_AGENT, run)
        assert self.ready, "fake agent not ready"

    def commands(self, ident):
        tag = struct.pack("=i", ident).hex()
        return [e for e in self.seen("cmd") if e["parts"] and e["parts"][0] == tag]

    def status(self, cs, ama="", ztna=""):
        doc = {"cs": cs, "ct": "2026-12-17T10:00:00Z", "ama": ama, "ztna": ztna, "m": []}
        self.publish({"s": "ALL"}, {"i32": 1}, {"s": json.dumps(doc)})

    def settings(self, permissions, reasons=()):
        self.publish({"s": "ALL"}, {"i32": 2}, {"s": json.dumps({"p": permissions, "f": False, "dx": "0", "dr": list(reasons), "s": False, "aslu": ""})})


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
        cls.spawn(desktop.SYSTEMD_MOCK, env=cls.env)
        cls.spawn(desktop.NOTIFICATION_MOCK, env=cls.env)
        cls.spawn(desktop.WATCHER_MOCK, env=cls.env)
        cls.session = dbus.bus.BusConnection(cls.session_bus)
        cls.system = dbus.bus.BusConnection(cls.system_bus)
        assert desktop.services_up(cls.session, cls.system)
        cls.watcher = desktop.set_up_watcher(cls.session)
        cls.systemd = desktop.systemd_manager(cls.system)
        cls.notifications = desktop.mock(cls.session, "org.freedesktop.Notifications",
                                         "/org/freedesktop/Notifications")
        cls.agent = Agent(cls.run_dir)

    @classmethod
    def spawn(cls, argv, **kwargs):
        proc = subprocess.Popen(argv, stdout=kwargs.pop("stdout", subprocess.DEVNULL), **kwargs)
        cls.procs.append(proc)
        return proc

    @classmethod
    def start_display(cls):
        proc, display = desktop.start_display(600, 7)
        cls.procs.append(proc)
        return display

    @classmethod
    def start_bus(cls):
        proc, address = desktop.start_bus()
        cls.procs.append(proc)
        return address

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        desktop.stop_processes(cls.procs)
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
        return desktop.item_name(self.session, pid)

    def item(self, name):
        return desktop.item(self.session, name)

    def shown(self, items):
        return desktop.shown(items)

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
        desktop.click(menu, ztna["id"])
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
