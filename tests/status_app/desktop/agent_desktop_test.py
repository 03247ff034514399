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

APP = sys.argv.pop(1)
AGENT = sys.argv.pop(1)
STORE_SEED = sys.argv.pop(1)
RULES = sys.argv.pop(1)
OUT = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
POLKIT = os.path.join(os.path.dirname(HERE), "polkit")
PY = "/usr/bin/python3"
NODE = shutil.which("node") or shutil.which("nodejs")
DATA = "Library/Application Support/Orvalle Veyr Agent"
ITEM_PATH = "/org/ayatana/NotificationItem/veyra_status"
UNIT = "veyra-sysext.service"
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


def wait_for(predicate, limit=10.0, step=0.1):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Agent:
    """The real service in its own network namespace, as the lab runs it without systemd."""

    def __init__(self, root):
        self.root = root
        self.scicmd = os.path.join(root, "run/veyra-agent/scicmd")
        self.proc = None

    def start(self):
        env = dict(os.environ, VEYRA_ROOT=self.root)
        env.pop("NOTIFY_SOCKET", None)
        self.proc = subprocess.Popen(["/usr/bin/unshare", "--net", "/bin/sh", "-c", 'ip link set lo up && exec "$0"',
                                      AGENT], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(self.scicmd) or self.proc.poll() is not None, 30) \
                or self.proc.poll() is not None:
            raise RuntimeError("the service did not write its connection file")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=90)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def diagnostic_lines(self):
        lines = []
        directory = os.path.join(self.root, DATA)
        for name in sorted(os.listdir(directory)):
            if name.startswith("veyr-agent-log"):
                with open(os.path.join(directory, name), errors="replace") as f:
                    lines += f.read().splitlines()
        return lines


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
        cls.spawn([PY, "-m", "dbusmock", "--template", "notification_daemon"], env=mock_env)
        cls.spawn([PY, "-m", "dbusmock", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                   "org.kde.StatusNotifierWatcher"], env=mock_env)
        cls.session = dbus.bus.BusConnection(cls.session_bus)
        cls.system = dbus.bus.BusConnection(cls.system_bus)
        assert wait_for(lambda: cls.session.name_has_owner("org.kde.StatusNotifierWatcher")
                        and cls.session.name_has_owner("org.freedesktop.Notifications")
                        and cls.system.name_has_owner("org.freedesktop.systemd1")
                        and cls.system.name_has_owner("org.freedesktop.PolicyKit1"))
        watcher = dbus.Interface(cls.session.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                                 "org.freedesktop.DBus.Mock")
        watcher.AddMethod("", "RegisterStatusNotifierItem", "s", "", "")
        watcher.AddMethod("", "RegisterStatusNotifierHost", "s", "", "")
        watcher.AddProperty("", "IsStatusNotifierHostRegistered", True)
        watcher.AddProperty("", "ProtocolVersion", dbus.Int32(0))
        watcher.AddProperty("", "RegisteredStatusNotifierItems", dbus.Array([], signature="s"))
        cls.systemd = dbus.Interface(cls.system.get_object("org.freedesktop.systemd1", "/org/freedesktop/systemd1"),
                                     "org.freedesktop.DBus.Mock")
        cls.polkit = dbus.Interface(cls.system.get_object("org.freedesktop.PolicyKit1",
                                                          "/org/freedesktop/PolicyKit1/Authority"),
                                    "org.freedesktop.DBus.Mock")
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
        for attempt in range(20):
            number = 300 + (os.getpid() + attempt * 11) % 300
            if os.path.exists("/tmp/.X11-unix/X%d" % number):
                continue
            proc = subprocess.Popen(["Xvfb", ":%d" % number, "-screen", "0", "800x600x24", "-nolisten", "tcp", "-ac"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_for(lambda: os.path.exists("/tmp/.X11-unix/X%d" % number) or proc.poll() is not None, 5) \
                    and proc.poll() is None:
                cls.procs.append(proc)
                return ":%d" % number
            proc.kill()
            proc.wait()
        raise RuntimeError("no X display could be started")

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
        for proc in reversed(getattr(cls, "procs", [])):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if hasattr(cls, "root"):
            subprocess.run(["rm", "-rf", cls.root], check=False)

    # ---- the tray item as a panel sees it ----

    def item_name(self, pid):
        bus = self.session.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        for name in bus.ListNames(dbus_interface="org.freedesktop.DBus"):
            if not name.startswith(":"):
                continue
            try:
                if bus.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus") != pid:
                    continue
                if self.session.get_object(name, ITEM_PATH).GetAll(
                        "org.kde.StatusNotifierItem", dbus_interface="org.freedesktop.DBus.Properties"):
                    return name
            except dbus.DBusException:
                continue
        return None

    def item(self, name):
        props = self.session.get_object(name, ITEM_PATH).GetAll(
            "org.kde.StatusNotifierItem", dbus_interface="org.freedesktop.DBus.Properties")
        menu = self.session.get_object(name, props["Menu"])
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
        items = [{"id": int(cid), "label": str(cprops.get("label", "")).replace("_", ""),
                  "visible": bool(cprops.get("visible", True)), "enabled": bool(cprops.get("enabled", True)),
                  "separator": cprops.get("type") == "separator"} for cid, cprops, _ in layout[2]]
        return str(props["IconName"]), items, menu

    def shown(self, name):
        return [i["label"] for i in self.item(name)[1] if i["visible"] and not i["separator"]]

    def click(self, name, label):
        _, items, menu = self.item(name)
        target = [i for i in items if i["label"] == label and i["visible"]]
        self.assertTrue(target, "no menu item %r" % label)
        menu.Event(target[0]["id"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface="com.canonical.dbusmenu")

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
