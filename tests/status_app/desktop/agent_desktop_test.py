#!/usr/bin/python3
"""veyra-status as an unprivileged desktop user (uid 65534) against the running agent service.

The real service (veyra-sysext, root, a private VEYRA_ROOT, a network namespace of its own) and the
program on a desktop of its own: Xvfb, a private session bus (a StatusNotifierWatcher stand-in and a
notification daemon from python3-dbusmock) and a private system bus whose service manager asks a
polkit authority before it starts or stops a unit; the authority decides by the install's rule file,
evaluated with node. Checked: the service start asked of the service manager and allowed by the rule
for the active local user (never a stop); the icon and the menu connected, while the agent is away,
and connected again (screenshots); a menu action that reaches the agent and comes back as its status;
the restart of the stopped service; the providers' stop that the agent refuses without "UNE" and
carries out with it.

argv: veyra-status, veyra-sysext, status_store_seed, the polkit rule file, output directory.
"""
import json
import os
import plistlib
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "support"))
import desktop_support as desktop  # noqa: E402
from agent_service import start_service  # noqa: E402
from desktop_support import DATA, PY, UNIT, wait_for  # noqa: E402

APP = sys.argv.pop(1)
AGENT = sys.argv.pop(1)
STORE_SEED = sys.argv.pop(1)
RULES = sys.argv.pop(1)
OUT = sys.argv.pop(1)
POLKIT = os.path.join(os.path.dirname(HERE), "polkit")
NODE = shutil.which("node") or shutil.which("nodejs")
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Agent:
    """The real service in its own network namespace, as the lab runs it without systemd."""

    def __init__(self, root):
        self.root = root
        self.proc = None

    def start(self):
        self.proc = start_service(AGENT, self.root, step=0.1)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=90)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class AgentDesktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not NODE:
            raise unittest.SkipTest("node is not installed: the polkit rule cannot be evaluated, so the "
                                    "service manager's authorisation cannot be played")
        cls.procs = []
        cls.user = pwd.getpwnam("nobody")
        cls.root = tempfile.mkdtemp(prefix="vstatdesk-")
        os.chmod(cls.root, 0o755)
        os.makedirs(os.path.join(cls.root, DATA), mode=0o755)
        cls.prefs = cls.prefs_path()
        # A store as the cloud's policy leaves it: users may disable the agent.
        subprocess.run([STORE_SEED], env=dict(os.environ, VEYRA_ROOT=cls.root), check=True, timeout=60)
        prefs = {}
        if os.path.exists(cls.prefs_path()):
            with open(cls.prefs_path(), "rb") as f:
                prefs = plistlib.load(f)
        cls.write_prefs(prefs)
        cls.home = os.path.join(cls.root, "home")
        os.makedirs(cls.home)
        os.chown(cls.home, cls.user.pw_uid, cls.user.pw_gid)
        os.chmod(cls.home, 0o700)
        os.makedirs(OUT, exist_ok=True)
        cls.display = cls.start_display()
        cls.session_bus = cls.start_bus("session")
        cls.system_bus = cls.start_bus("system")
        mock_env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=cls.session_bus, DBUS_SYSTEM_BUS_ADDRESS=cls.system_bus)
        cls.spawn([PY, "-m", "dbusmock", "--template", os.path.join(POLKIT, "systemd_polkit.py")], env=mock_env)
        cls.spawn([PY, "-m", "dbusmock", "--template", os.path.join(POLKIT, "polkitd_rules.py"), "--parameters",
                   json.dumps({"rules": [RULES], "node": NODE,
                               "evaluator": os.path.join(POLKIT, "evaluate_rules.js")})], env=mock_env)
        cls.spawn(desktop.NOTIFICATION_MOCK, env=mock_env)
        cls.spawn(desktop.WATCHER_MOCK, env=mock_env)
        cls.session = dbus.bus.BusConnection(cls.session_bus)
        cls.system = dbus.bus.BusConnection(cls.system_bus)
        assert desktop.services_up(cls.session, cls.system,
                                   ("org.freedesktop.systemd1", "org.freedesktop.PolicyKit1"))
        desktop.set_up_watcher(cls.session)
        cls.systemd = desktop.mock(cls.system, "org.freedesktop.systemd1", "/org/freedesktop/systemd1")
        cls.polkit = desktop.mock(cls.system, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority")
        cls.agent = Agent(cls.root)
        cls.agent.start()
        cls.systemd.AddUnit(UNIT, "active")
        cls.env = {"PATH": "/usr/bin:/bin", "HOME": cls.home, "XDG_RUNTIME_DIR": cls.home, "DISPLAY": cls.display,
                   "DBUS_SESSION_BUS_ADDRESS": cls.session_bus, "DBUS_SYSTEM_BUS_ADDRESS": cls.system_bus,
                   "VEYRA_ROOT": cls.root, "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11"}
        cls.host_env = dict(os.environ, DISPLAY=cls.display, DBUS_SESSION_BUS_ADDRESS=cls.session_bus)

    @classmethod
    def prefs_path(cls):
        return os.path.join(cls.root, DATA, "com.orvalle.veyra.plist")

    @classmethod
    def write_prefs(cls, values):
        with open(cls.prefs, "wb") as f:
            plistlib.dump(values, f)
        os.chmod(cls.prefs, 0o644)

    @classmethod
    def spawn(cls, argv, **kwargs):
        proc = subprocess.Popen(argv, stdout=kwargs.pop("stdout", subprocess.DEVNULL), **kwargs)
        cls.procs.append(proc)
        return proc

    @classmethod
    def start_display(cls):
        # -ac: the program runs as another user than the one who started the server.
        proc, display = desktop.start_display(300, 11, ["-ac"])
        cls.procs.append(proc)
        return display

    @classmethod
    def start_bus(cls, kind):
        # Buses every local user may join (the program runs as another user than the stand-ins).
        directory = os.path.join(cls.root, "bus-" + kind)
        os.makedirs(directory)
        os.chmod(directory, 0o755)
        config = os.path.join(cls.root, "bus-%s.conf" % kind)
        with open(config, "w") as f:
            f.write(BUS_CONFIG % directory)
        proc = cls.spawn(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE, text=True)
        return proc.stdout.readline().strip()

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "agent"):
            cls.agent.kill()
        desktop.stop_processes(getattr(cls, "procs", []))
        if hasattr(cls, "root"):
            subprocess.run(["rm", "-rf", cls.root], check=False)

    # ---- the tray item as a panel sees it ----

    def item_name(self, pid):
        return desktop.item_name(self.session, pid)

    def item(self, name):
        return desktop.item(self.session, name)

    def shown(self, name):
        return desktop.shown(self.item(name)[1])

    def click(self, name, label):
        _, items, menu = self.item(name)
        target = [i for i in items if i["label"] == label and i["visible"]]
        self.assertTrue(target, "no menu item %r" % label)
        desktop.click(menu, target[0]["id"])

    def screenshot(self, name, label):
        path = os.path.join(OUT, "veyra-status-agent-%s.png" % label)
        subprocess.run([PY, os.path.join(HERE, "tray_host.py"), name, path], env=self.host_env, check=True, timeout=30)
        self.assertGreater(os.path.getsize(path), 1000)

    def checks(self):
        return [json.loads(c) for c in self.polkit.GetChecks()]

    def jobs(self):
        return [str(j) for j in self.systemd.GetJobs()]

    def test_the_program_as_a_desktop_user_against_the_running_agent(self):
        app = subprocess.Popen(["setpriv", "--reuid=%d" % self.user.pw_uid, "--regid=%d" % self.user.pw_gid,
                                "--clear-groups", APP], env=self.env, cwd=self.home)
        self.addCleanup(lambda: (app.poll() is None and app.kill(), app.wait()))
        name = wait_for(lambda: self.item_name(app.pid), 15)
        self.assertTrue(name, "the tray item never registered")

        # The start of the service, allowed by the rule for the active local user.
        self.assertTrue(wait_for(lambda: self.checks(), 10), "the service manager never asked polkit")
        first = self.checks()[0]
        self.assertEqual((first["action"], first["details"], first["result"]),
                         ("org.freedesktop.systemd1.manage-units", {"unit": UNIT, "verb": "start"}, "yes"))
        self.assertEqual(first["subject_kind"], "system-bus-name")

        # Connected to the agent, which acts for uid 65534's user.
        self.assertTrue(wait_for(lambda: "Disable Orvalle Veyr Agent" in self.shown(name), 20), self.shown(name))
        self.screenshot(name, "running")

        # A menu action reaches the agent and comes back as its status: disabled by the user.
        self.click(name, "Disable Orvalle Veyr Agent")
        self.assertTrue(wait_for(lambda: "Enable Orvalle Veyr Agent" in self.shown(name), 20), self.shown(name))
        self.screenshot(name, "disabled-by-user")
        self.click(name, "Enable Orvalle Veyr Agent")
        self.assertTrue(wait_for(lambda: "Disable Orvalle Veyr Agent" in self.shown(name), 20), self.shown(name))

        # The service goes away (an administrator stops it): the program shows it disconnected and
        # starts the service again through the service manager (the rule allows the start).
        starts_before = self.jobs().count("StartUnit " + UNIT)
        self.systemd.SetUnitState(UNIT, "deactivating")
        self.agent.stop()
        self.systemd.SetUnitState(UNIT, "inactive")
        self.assertTrue(wait_for(lambda: self.item(name)[0].endswith("disconnected"), 20), self.item(name)[0])
        self.screenshot(name, "agent-stopped")
        self.assertTrue(wait_for(lambda: self.jobs().count("StartUnit " + UNIT) > starts_before, 30),
                        "the stopped service was not started again: %s" % self.jobs())
        self.agent.start()  # what the service manager's start runs
        # Back, in whatever state the agent reached first (without a cloud it passes through "passive"
        # on its way to fail-open, slowly on a loaded machine).
        self.assertTrue(wait_for(lambda: not self.item(name)[0].endswith("disconnected")
                                 and "Disable Orvalle Veyr Agent" in self.shown(name), 30), self.item(name)[0])
        self.screenshot(name, "reconnected")

        # The providers' stop at the program's end: without "UNE" nothing is stopped.
        app.send_signal(signal.SIGQUIT)
        time.sleep(0.5)
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(20), 0)
        self.assertIsNone(self.agent.proc.poll(), "the service was stopped without UNE")

        # With "UNE" set by an administrator (after the service's start, which removes it), the
        # program's stop request stops the agent's providers and with them the service.
        app2 = subprocess.Popen(["setpriv", "--reuid=%d" % self.user.pw_uid, "--regid=%d" % self.user.pw_gid,
                                 "--clear-groups", APP], env=self.env, cwd=self.home)
        self.addCleanup(lambda: (app2.poll() is None and app2.kill(), app2.wait()))
        name2 = wait_for(lambda: self.item_name(app2.pid), 15)
        self.assertTrue(name2)
        self.assertTrue(wait_for(lambda: "Disable Orvalle Veyr Agent" in self.shown(name2), 20))
        with open(self.prefs, "rb") as f:
            prefs = plistlib.load(f)
        prefs["UNE"] = "true"
        self.write_prefs(prefs)
        app2.send_signal(signal.SIGQUIT)
        time.sleep(0.5)
        app2.send_signal(signal.SIGTERM)
        self.assertEqual(app2.wait(20), 0)
        self.assertEqual(self.agent.proc.wait(90), 0, "the service did not end after the providers' stop")

        # Never a stop of the service asked of the service manager, and every check a start.
        self.assertNotIn("StopUnit " + UNIT, self.jobs())
        self.assertEqual({(c["details"]["verb"], c["result"]) for c in self.checks()}, {("start", "yes")})


if __name__ == "__main__":
    unittest.main(verbosity=2)
