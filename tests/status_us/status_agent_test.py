#!/usr/bin/python3
"""The status model (status_probe, argv[2]) against the running service (veyra-sysext, argv[1]).

The service runs as root under a private VEYRA_ROOT in a network namespace of its own; the probe runs
as a throwaway local user. Checked: the model connects, follows the agent's status and settings
documents and sends its log line, acting for its own user; it sees the agent stop (status and icon
agreeing on the lost state) and reconnects when the agent is back (time measured); and a run
directory that a user made, with a fake agent of that user's in it, is never taken for the agent's.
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
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from agent_service import DATA, diagnostic_lines, start_service  # noqa: E402

AGENT = sys.argv.pop(1)
PROBE = sys.argv.pop(1)
PYTHON = "/usr/bin/python3"


class Service:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vstat-")
        os.chmod(self.root, 0o755)
        os.makedirs(os.path.join(self.root, DATA))
        with open(os.path.join(self.root, DATA, "com.orvalle.veyra.plist"), "wb") as f:
            plistlib.dump({"allowUsersToReconnect": "true"}, f)
        self.probe = os.path.join(self.root, "status_probe")
        shutil.copy(PROBE, self.probe)
        os.chmod(self.probe, 0o755)
        self.run_dir = os.path.join(self.root, "run/veyra-agent")
        self.scicmd = os.path.join(self.run_dir, "scicmd")
        self.proc = None
        self.start()

    def start(self):
        self.proc = start_service(AGENT, self.root)
        return time.monotonic()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)

    def remove(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        subprocess.run(["rm", "-rf", self.root], check=False)

    def diagnostic_lines(self):
        return diagnostic_lines(self.root)


def as_user(user, command, root):
    env = {"PATH": "/usr/bin:/bin", "VEYRA_ROOT": root, "HOME": "/"}
    return subprocess.Popen(["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups"]
                            + command, env=env, stdout=subprocess.PIPE, stdin=subprocess.PIPE)


def read_events(proc, until=None, limit=20):
    """Lines of the probe until one satisfies `until` or the time is up (or the probe ends)."""
    events = []
    deadline = time.monotonic() + limit
    fd = proc.stdout.fileno()
    os.set_blocking(fd, False)
    buffer = getattr(proc, "pending", b"")
    while time.monotonic() < deadline:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            chunk = None
        if chunk:
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                if line.strip():
                    events.append(json.loads(line))
                    if until and until(events[-1]):
                        proc.pending = buffer
                        return events
        elif chunk == b"" or proc.poll() is not None:
            break
        else:
            time.sleep(0.05)
    proc.pending = buffer
    return events


def end(proc):
    proc.kill()
    proc.wait()
    for stream in (proc.stdout, proc.stdin):
        if stream:
            stream.close()


def connected(value):
    return lambda e: e["ev"] == "VeyraDCommConnChanged" and e["info"].get("connected") == value


class StatusAgentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.user = None
        cls.service = None
        try:
            name = "vstat%s" % uuid.uuid4().hex[:8]
            subprocess.run(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name], check=True)
            cls.user = pwd.getpwnam(name)
            cls.service = Service()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.service:
            cls.service.remove()
        if cls.user:
            subprocess.run(["userdel", cls.user.pw_name], check=False)

    def test_1_the_model_follows_the_agent_as_its_own_user(self):
        probe = as_user(self.user, [self.service.probe, "12", "diag:probe says hi"], self.service.root)
        try:
            seen = set()

            def both(event):
                seen.add(event["ev"])
                return {"VeyraStatusChanged", "VeyraSettingsChanged"} <= seen

            events = read_events(probe, both, limit=25)
        finally:
            end(probe)
        names = [e["ev"] for e in events]
        self.assertIn("VeyraDCommConnChanged", names)
        self.assertEqual(next(e for e in events if e["ev"] == "VeyraDCommConnChanged")["info"], {"connected": "1"})
        statuses = [e for e in events if e["ev"] == "VeyraStatusChanged"]
        self.assertTrue(statuses, names)
        document = json.loads(statuses[-1]["document"])
        self.assertEqual(statuses[-1]["holder"], document["cs"])
        self.assertEqual(statuses[-1]["model"], document["cs"])
        settings = [e for e in events if e["ev"] == "VeyraSettingsChanged"]
        self.assertTrue(settings, names)
        self.assertTrue(settings[-1]["parsed"])
        self.assertEqual(len(json.loads(settings[-1]["document"])["p"]), 3)

    def test_2_the_agent_restarts(self):
        svc = self.service
        probe = as_user(self.user, [svc.probe, "60"], svc.root)
        try:
            self.assertTrue(read_events(probe, connected("1"), limit=20))
            svc.stop()
            lost = read_events(probe, lambda e: e["ev"] == "VeyraStatusChanged" and e["model"] in (5, 12), limit=20)
            self.assertTrue(lost and lost[-1]["ev"] == "VeyraStatusChanged", lost)
            # The model and the icon show the same lost state.
            self.assertEqual(lost[-1]["holder"], lost[-1]["model"])
            self.assertEqual(lost[-1]["model"], 12)
            self.assertEqual(lost[-1]["icon"], 0)
            self.assertTrue(any(connected("0")(e) for e in lost))
            back = svc.start()
            again = read_events(probe, connected("1"), limit=30)
            self.assertTrue(again and connected("1")(again[-1]), again)
            took = again[-1]["t"] - back
            print("reconnected %.3f s after the agent was back" % took)
            self.assertLess(took, 8.0)
        finally:
            end(probe)

    def test_3_a_run_directory_a_user_made_is_not_the_agents(self):
        root = tempfile.mkdtemp(prefix="vfake-")
        try:
            os.chmod(root, 0o755)
            run_dir = os.path.join(root, "run/veyra-agent")
            os.makedirs(os.path.join(run_dir, "users"))
            for path in (os.path.join(root, "run"), run_dir, os.path.join(run_dir, "users")):
                os.chown(path, self.user.pw_uid, self.user.pw_gid)
            shutil.copy(os.path.join(HERE, "../ipc_us/notification_client/fake_agent.py"), root)
            fake = as_user(self.user, [PYTHON, os.path.join(root, "fake_agent.py"), run_dir], root)
            try:
                deadline = time.monotonic() + 20
                while not os.path.exists(os.path.join(run_dir, "scicmd")) and time.monotonic() < deadline:
                    time.sleep(0.05)
                probe = as_user(self.user, [self.service.probe, "6"], root)
                try:
                    events = read_events(probe, connected("1"), limit=10)
                finally:
                    end(probe)
                self.assertFalse(any(connected("1")(e) for e in events), events)
            finally:
                end(fake)
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def test_9_log_line_marked_with_the_user(self):
        self.service.stop()
        lines = self.service.diagnostic_lines()
        marked = [l for l in lines if "(user %s, uid %d) probe says hi" % (self.user.pw_name, self.user.pw_uid) in l]
        self.assertEqual(len(marked), 1, lines[-20:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
