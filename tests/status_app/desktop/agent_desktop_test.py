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
carries out with it. Then the status window opened from the menu, as the program describes it (on
SIGUSR2) and as the screen shows it: the status text and box colour for the agent's own status and
the rows its status document lists (that document read by another client of the user's), and the log
view of the agent's diagnostic log: root's and the group adm's only, so the view names the files it
cannot read and why for a user outside adm, and shows the log, a long line scrolling sideways, to a user
in adm. The program installed (cmake --install into a folder of the test's) offers the uninstaller
installed beside it and starts it. The agent reaches no status that asks for sign-in here (that needs a
tunnel to a datapod).

argv: veyra-status, veyra-sysext, status_store_seed, the polkit rule file, output directory, the build
tree, the install prefix.
"""
import grp
import json
import os
import plistlib
import pwd
import re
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
from agent_service import connection_file, start_service  # noqa: E402
from desktop_support import DATA, PY, UNIT, wait_for  # noqa: E402

APP = sys.argv.pop(1)
AGENT = sys.argv.pop(1)
STORE_SEED = sys.argv.pop(1)
RULES = sys.argv.pop(1)
OUT = sys.argv.pop(1)
BUILD = sys.argv.pop(1)  # the build tree, installed with cmake --install into a folder of the test's
PREFIX = sys.argv.pop(1)  # the install prefix
ADM = grp.getgrnam("adm").gr_gid  # the group of the system's log readers
POLKIT = os.path.join(os.path.dirname(HERE), "polkit")
SCI_CLIENT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "ipc_us", "service", "sci_client.py")
NODE = shutil.which("node") or shutil.which("nodejs")
RED, ORANGE, GREEN, GREY = (212, 0, 0), (255, 110, 0), (0, 199, 82), (189, 189, 189)
NOT_PERMITTED = ("Unable to connect to Veyr; internet access is not permitted", RED)
PERMITTED = ("Unable to connect to Veyr; internet access is permitted", ORANGE)
LOG_LINE = re.compile(r"\[(?P<date>[0-9]{2}-[0-9]{2}-[0-9]{4}) (?P<time>[0-9]{2}:[0-9]{2}:[0-9]{2}) "
                      r"(?P<offset>\(UTC[-+][0-9]{1,2}:[0-9]{2}\))\]: (?P<message>.+)$", re.IGNORECASE)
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
            raise unittest.SkipTest("[needs package] nodejs: the polkit rule cannot be evaluated, so the "
                                    "service manager's authorisation cannot be played")
        cls.procs = []
        cls.user = pwd.getpwnam("nobody")
        cls.root = tempfile.mkdtemp(prefix="vstatdesk-")
        os.chmod(cls.root, 0o755)
        os.makedirs(os.path.join(cls.root, DATA), mode=0o755)
        # The desktop user is logged in: a login record of theirs in the machine's login records (under
        # the root; without a login manager's seats there the agent reads these).
        os.makedirs(os.path.join(cls.root, "var/run"))
        with open(os.path.join(cls.root, "var/run/utmp"), "wb") as f:
            f.write(struct.pack("=hxxi32s4s32s256shhiii16s20x", 7, os.getpid(), b"tty7", b"7", cls.user.pw_name.encode(),
                                b"", 0, 0, 0, int(time.time()), 0, b""))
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
        # The agent's notifications as another client of the desktop user sees them (a script the user can read).
        cls.sci_client = os.path.join(cls.root, "sci_client.py")
        shutil.copyfile(SCI_CLIENT, cls.sci_client)
        os.chmod(cls.sci_client, 0o644)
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

    # ---- the status window against the running agent ----

    def agent_documents(self):
        """The last status and settings documents the agent published for the desktop user, as another
        client of that user receives them."""
        plan = {"scicmd": connection_file(self.root), "subscribe": [""], "login": self.user.pw_name, "listen": 2.5}
        out = subprocess.run(["setpriv", "--reuid=%d" % self.user.pw_uid, "--regid=%d" % self.user.pw_gid,
                              "--clear-groups", PY, self.sci_client], input=json.dumps(plan), capture_output=True,
                             text=True, timeout=60, check=True)
        notes = json.loads(out.stdout)["notes"]
        last = lambda topic: [json.loads(bytes.fromhex(n[2][0]).decode()) for n in notes if n[1] == topic][-1:]
        status, settings = last(1), last(2)
        return (status[0] if status else None), (settings[0] if settings else None)

    @staticmethod
    def expected_look(status, settings):
        """The status page's text and box colour for a status document (the text of 3 starts so)."""
        looks = {0: NOT_PERMITTED, 1: ("Starting Up...", ORANGE), 2: ("Connecting to Orvalle Veyr Cloud...", ORANGE),
                 3: ("Connected to Veyr for ", GREEN), 4: ("Local network already protected by Veyr", GREY),
                 5: ("No network connection", GREY), 6: ("Disabled by administrator until " + settings["dx"], GREY),
                 7: ("Invalid configuration, Internet access allowed by administrator", GREY), 8: PERMITTED,
                 9: NOT_PERMITTED, 10: ("Disabled by user", GREY), 11: PERMITTED if settings["f"] else NOT_PERMITTED,
                 12: ("Veyr Agent is not fully loaded", RED),
                 13: ("Invalid configuration, Internet access blocked", RED),
                 14: ("Veyr connection denied by administrator, Internet access blocked", RED),
                 15: ("Invalid or expired customer, Internet access blocked", RED),
                 16: ("Waiting for User Authentication", ORANGE)}
        return looks.get(status["cs"], ("Error retrieving status", RED))

    def log_files(self):
        directory = os.path.join(self.root, DATA)
        return [os.path.join(directory, n) for n in sorted(os.listdir(directory))
                if n.startswith("veyr-agent-log-") and n.endswith(".log")]

    def log_view_text(self):
        """What the log view makes of the agent's diagnostic log files as they are now: per file its first
        date, then the offset (again at each change) and "[time]: message" lines, then two blank lines."""
        text = ""
        for path in self.log_files():
            heading, body, offset = "", "", None
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f.read().splitlines():
                    match = LOG_LINE.match(line.rstrip("\r"))
                    if not match:
                        continue
                    if offset is None:
                        heading, body = match["date"], "\n" + match["offset"] + "\n"
                    elif match["offset"] != offset:
                        body += match["offset"] + "\n"
                    body += "[%s]: %s\n" % (match["time"], match["message"])
                    offset = match["offset"]
            if heading:
                text += heading + body + "\n\n"
        return text

    def window_shot(self, label):
        path = os.path.join(OUT, "veyra-status-agent-window-%s.png" % label)
        self.assertGreater(desktop.save_screen(self.host_env, path), 1000)
        return path

    def describe(self, app):
        state = desktop.describe_windows(app.pid, self.home)
        self.assertTrue(state, "the program did not describe its windows")
        return state

    def test_the_status_window_shows_the_running_agents_state(self):
        if self.agent.proc is None or self.agent.proc.poll() is not None:
            self.agent.start()
        self.systemd.SetUnitState(UNIT, "active")
        app = subprocess.Popen(["setpriv", "--reuid=%d" % self.user.pw_uid, "--regid=%d" % self.user.pw_gid,
                                "--clear-groups", APP], env=self.env, cwd=self.home)
        self.addCleanup(lambda: (app.poll() is None and app.kill(), app.wait()))
        name = wait_for(lambda: self.item_name(app.pid), 15)
        self.assertTrue(name, "the tray item never registered")
        self.assertTrue(wait_for(lambda: "Disable Orvalle Veyr Agent" in self.shown(name), 30), self.shown(name))
        self.assertEqual(self.describe(app)["statusWindow"], "none")

        # The menu's first item opens the status window.
        self.click(name, "Open Orvalle Veyr Agent")
        self.assertTrue(wait_for(lambda: self.describe(app).get("place.statusBox"), 20), "the status window was not shown")

        # The status page shows the agent's own status and the rows of its document, alerts first (once
        # the agent has found that no user sits at the console, it lists that).
        deadline = time.monotonic() + 60
        while True:
            status, settings = self.agent_documents()
            state = self.describe(app)
            if status and settings:
                wanted_text, colour = self.expected_look(status, settings)
                wanted_rows = [m["m"] for m in status["m"] if m["t"] == 1] + \
                              [m["m"] for m in status["m"] if m["t"] != 1]
                if wanted_rows and state["status"].startswith(wanted_text) and (status["cs"] == 3 or state["status"] == wanted_text) \
                        and [row.split("|", 1)[1] for row in state["rows"]] == wanted_rows:
                    break
            self.assertLess(time.monotonic(), deadline, "the status page shows %r %r for the agent's %r"
                            % (state["status"], state["rows"], status))
        self.assertEqual(state["statusColour"], "rgba(%d,%d,%d,1.00)" % colour)
        self.assertEqual(state["page"], "0")
        shot = self.window_shot("status")
        x, y, width, height = map(int, state["place.statusBox"].split(","))
        self.assertEqual(desktop.pixel(shot, x + 3, y + height // 2), colour,
                         "the box on the screen for status %d" % status["cs"])

        # The support page: the agent keeps its diagnostic log for root and the group adm (the system's
        # log readers), never for every local account; this user is in no such group, so the view names
        # the files it cannot read, says why, and how an administrator lets the user read them.
        files = self.log_files()
        self.assertTrue(files, "the agent wrote no diagnostic log")
        self.assertEqual({(os.stat(f).st_mode & 0o777, os.stat(f).st_gid) for f in files}, {(0o640, ADM)})
        desktop.click_place(self.host_env, state["place.Support"])
        state = wait_for(lambda: (lambda s: s["page"] == "1" and s["logLoading"] == "0" and s["log"] and s)(
            self.describe(app)), 15)
        self.assertTrue(state, "the support page was not shown, or said nothing")
        names = " and ".join("%s (Permission denied)" % os.path.basename(f) for f in files)
        self.assertEqual(state["log"].rstrip("|"),
                         ("The agent's diagnostic log file%s %s could not be read: the log names the machine's users "
                          "and is readable only by root and the group \"adm\". An administrator can let you read it "
                          "by adding the account %s to that group (\"adduser %s adm\"); it applies from your next "
                          "sign-in.") % ("s" if len(files) > 1 else "", names, self.user.pw_name, self.user.pw_name))
        self.window_shot("support-unreadable")
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(20), 0)

        # The user in the group adm (as an administrator adds a desktop user): the log, as the log view
        # arranges it, with a line longer than the page that scrolls sideways instead of being cut.
        long_text = "a-long-line-" + "-".join("part%02d" % i for i in range(60)) + "-end"
        self.send_log_line(long_text)
        reader = self.start_app(["--groups=%d" % ADM])
        name = wait_for(lambda: self.item_name(reader.pid), 15)
        self.assertTrue(name, "the tray item never registered")
        self.assertTrue(wait_for(lambda: "Disable Orvalle Veyr Agent" in self.shown(name), 30), self.shown(name))
        self.click(name, "Open Orvalle Veyr Agent")
        state = wait_for(lambda: (lambda s: s.get("place.Support") and s)(self.describe(reader)), 20)
        self.assertTrue(state, "the status window was not shown")
        lines_before = len(self.log_view_text().splitlines())
        desktop.click_place(self.host_env, state["place.Support"])
        state = wait_for(lambda: (lambda s: s["page"] == "1" and s["log"] and s["logLoading"] == "0" and s)(
            self.describe(reader)), 15)
        self.assertTrue(state, "the readable log was not shown")
        # (the description gives the view's line ends as "|")
        shown_log = state["log"]
        self.assertTrue(self.log_view_text().replace("\n", "|").startswith(shown_log.rstrip("|") + "|"),
                        "the log view differs from the agent's log:\n%s" % shown_log[:3000])
        self.assertGreaterEqual(shown_log.count("|"), lines_before)
        self.assertRegex(shown_log, r"^\d\d-\d\d-\d{4}\|\(UTC[-+]\d{1,2}:\d\d\)\|\[\d\d:\d\d:\d\d\]: ")
        self.assertIn(long_text + "|", shown_log)
        # The text view lays its lines out in the background: the sideways scrolling follows once
        # the long line has been measured.
        laid_out = wait_for(lambda: (lambda s: int(s["logWidth"]) > int(s["logShownWidth"]) + 200
                                     and s["logScrollBar"] == "1" and s)(self.describe(reader)), 15)
        self.assertTrue(laid_out, "the long line does not scroll sideways: %r" % self.describe(reader))
        self.window_shot("support")
        self.assertEqual(self.describe(reader)["signInVisible"], "0")
        reader.send_signal(signal.SIGTERM)
        self.assertEqual(reader.wait(20), 0)

    def start_app(self, groups=("--clear-groups",), program=None):
        app = subprocess.Popen(["setpriv", "--reuid=%d" % self.user.pw_uid, "--regid=%d" % self.user.pw_gid]
                               + list(groups) + [program or APP], env=self.env, cwd=self.home)
        self.addCleanup(lambda: (app.poll() is None and app.kill(), app.wait()))
        return app

    def send_log_line(self, text):
        """A line in the agent's diagnostic log, as a status application sends one for its user."""
        plan = {"scicmd": connection_file(self.root), "requests": [[{"i32": 2001}, {"s": "true"}, {"s": text}]]}
        out = subprocess.run(["setpriv", "--reuid=%d" % self.user.pw_uid, "--regid=%d" % self.user.pw_gid,
                              "--clear-groups", PY, self.sci_client], input=json.dumps(plan), capture_output=True,
                             text=True, timeout=60, check=True)
        self.assertEqual(json.loads(out.stdout)["replies"][0][:2], [0, 0], out.stdout)
        def logged():
            for path in self.log_files():
                with open(path, errors="replace") as f:
                    if text in f.read():
                        return True
            return False
        self.assertTrue(wait_for(logged, 15), "the agent did not log the line")

    # ---- the installed program ----

    def test_the_installed_program_offers_and_starts_the_installed_uninstaller(self):
        installed = os.path.join(self.root, "installed")
        os.makedirs(installed, mode=0o755)
        out = subprocess.run(["cmake", "--install", BUILD, "--prefix", PREFIX], env=dict(os.environ, DESTDIR=installed),
                             capture_output=True, text=True, timeout=600)
        self.assertEqual(out.returncode, 0, out.stderr[-3000:])
        program = installed + PREFIX + "/bin/veyra-status"
        uninstaller = installed + PREFIX + "/bin/veyra-purge"
        self.assertTrue(os.access(uninstaller, os.X_OK), uninstaller)
        if self.agent.proc is None or self.agent.proc.poll() is not None:
            self.agent.start()
        self.systemd.SetUnitState(UNIT, "active")
        app = self.start_app(program=program)
        name = wait_for(lambda: self.item_name(app.pid), 15)
        self.assertTrue(name, "the tray item never registered")
        self.assertTrue(wait_for(lambda: "Uninstall..." in self.shown(name), 20), self.shown(name))
        self.screenshot(name, "installed")

        # The item starts the uninstaller installed beside the program, as the desktop user.
        self.click(name, "Uninstall...")

        def started():
            # (the program's launch leaves no parent to the launched program: the installed path, in
            # this test's own folder, tells it)
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    if os.readlink("/proc/%s/exe" % pid) == uninstaller:
                        return int(pid)
                except OSError:
                    pass
            return None
        child = wait_for(started, 20)
        self.assertTrue(child, "the uninstaller was not started")
        self.assertEqual(os.stat("/proc/%d" % child).st_uid, self.user.pw_uid)
        shown = lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(child)], env=self.host_env,
                                       capture_output=True, timeout=30).returncode == 0
        self.assertTrue(wait_for(shown, 20), "the uninstaller showed no window")
        self.window_shot("uninstaller-started")
        os.kill(child, signal.SIGTERM)
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(20), 0)

if __name__ == "__main__":
    unittest.main(verbosity=2)
