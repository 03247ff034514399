#!/usr/bin/python3
"""The running service's service-control interface, met by independent pyzmq clients.

Starts veyra-sysext (argv[1]) under a private VEYRA_ROOT in a network namespace of its own, makes two
throwaway local users, and checks as them and as root: the connection sequence, every command with
good and malformed arguments, the status and settings documents, who may act for whom, that each
user sees only their own notifications, the policy the agent enforces, the diagnostic-log line of a
client's text, and the stop.
"""
import json
import os
import plistlib
import pwd
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "support"))
from agent_service import (DATA, ServiceWithUsersCase, diagnostic_lines, i32, make_user, s,  # noqa: E402
                           start_service)

AGENT = sys.argv.pop(1)
PYTHON = "/usr/bin/python3"


class Service:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vsci-")
        os.chmod(self.root, 0o755)
        os.makedirs(os.path.join(self.root, DATA))
        # Policy: users may neither reconnect nor disable ZTNA (disabling the agent is off by default).
        with open(os.path.join(self.root, DATA, "com.orvalle.veyra.plist"), "wb") as f:
            plistlib.dump({"allowUsersToReconnect": "false", "allowUserDisableZTNA": "false"}, f)
        # A client script every user can run.
        self.client = os.path.join(self.root, "sci_client.py")
        with open(os.path.join(HERE, "sci_client.py")) as src, open(self.client, "w") as dst:
            dst.write(src.read())
        os.chmod(self.client, 0o755)
        self.run_dir = os.path.join(self.root, "run/veyra-agent")
        self.scicmd = os.path.join(self.run_dir, "scicmd")
        self.proc = start_service(AGENT, self.root, step=0.1)

    def stop(self):
        started = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        return time.monotonic() - started

    def remove(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        subprocess.run(["rm", "-rf", self.root], check=False)

    def client_run(self, plan, user=None):
        """Runs the client as the user (a passwd entry) or as root; returns its result."""
        plan = dict(plan, scicmd=self.scicmd)
        command = [PYTHON, self.client]
        if user is not None:
            command = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups"] + command
        out = subprocess.run(command, input=json.dumps(plan), capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError("client failed: " + out.stderr)
        return json.loads(out.stdout)

    def client_start(self, plan, user):
        plan = dict(plan, scicmd=self.scicmd)
        command = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups", PYTHON,
                   self.client]
        proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        proc.stdin.write(json.dumps(plan))
        proc.stdin.close()
        return proc

    def diagnostic_lines(self):
        return diagnostic_lines(self.root)


def provider_states(reply):
    """The packet tunnel's and the proxy's states from a reply to 2020 "status"."""
    if not reply or reply[:2] != [0, 0] or len(reply[2]) != 2:
        return None
    return tuple(struct.unpack("=i", part.encode())[0] for part in reply[2])


def wait_for_states(service, user, wanted=(3, 3), limit=20):
    deadline = time.monotonic() + limit
    while True:
        result = service.client_run({"requests": [[i32(2020), s("status"), s(user.pw_name)]]}, user)
        states = provider_states(result["replies"][0])
        if states == wanted or time.monotonic() > deadline:
            return states
        time.sleep(0.3)


class ServiceControlTest(ServiceWithUsersCase):
    user_prefix = "vsci"
    users_by_attribute = {"a": "a", "b": "b"}

    @classmethod
    def make_service(cls):
        return Service()

    def test_01_directory_and_sockets_belong_to_the_agent(self):
        svc = self.service
        info = os.lstat(svc.run_dir)
        self.assertTrue(stat.S_ISDIR(info.st_mode))
        self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (0, 0o755))
        with open(svc.scicmd) as f:
            endpoint = f.read()
        self.assertEqual(endpoint, "ipc://" + os.path.join(svc.run_dir, ".scisub"))
        self.assertFalse(endpoint.startswith("ipc:///tmp/.sci"))
        sock = os.lstat(os.path.join(svc.run_dir, ".scisub"))
        self.assertTrue(stat.S_ISSOCK(sock.st_mode))
        self.assertEqual(stat.S_IMODE(sock.st_mode) & 0o022, 0o022)
        # A user's publish socket is in a directory of the agent's, and only that user (and root) can
        # connect to it.
        result = svc.client_run({"subscribe": ["ALL"]}, self.a)
        self.assertEqual(result["publish"][:2], [0, 0])
        user_dir = os.path.join(svc.run_dir, "users", str(self.a.pw_uid))
        self.assertEqual(result["publish_endpoint"], "ipc://" + os.path.join(user_dir, ".scipub"))
        info = os.lstat(user_dir)
        self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (0, 0o755))
        sock = os.lstat(os.path.join(user_dir, ".scipub"))
        self.assertEqual((sock.st_uid, stat.S_IMODE(sock.st_mode)), (self.a.pw_uid, 0o600))

    def test_02_every_command_with_good_and_malformed_arguments(self):
        a = self.a.pw_name
        cases = [
            ("trace line", [i32(0), {"u8": 7}, s("abc")], [0, 0]),
            ("trace line without text", [i32(0), {"u8": 7}], [22, 0]),
            ("publish endpoint", [i32(1)], [0, 0]),
            ("three bytes", [{"hex": "010203"}], [22, 0]),
            ("id of two bytes", [{"hex": "0100"}, s("abcdef")], [22, 0]),
            ("unknown id", [i32(5000)], [2, 0]),
            ("unregistered 2007", [i32(2007)], [2, 0]),
            ("login", [i32(2000), s(a), s("local")], [0, 0]),
            ("login without domain", [i32(2000), s(a)], [6, 1]),
            ("log message", [i32(2001), s("false"), s("hello")], [0, 0]),
            ("log message without text", [i32(2001), s("true")], [6, 1]),
            ("settings", [i32(2002), s(a)], [0, 0]),
            ("settings without user", [i32(2002)], [6, 1]),
            ("accelerated mode back on", [i32(2003), s("false"), s(a)], [0, 0]),
            ("accelerated mode off, not permitted", [i32(2003), s("true"), s(a)], [6, 1]),
            ("accelerated mode without user", [i32(2003), s("true")], [6, 1]),
            ("reconnect, not permitted", [i32(2004), s(a)], [6, 1]),
            ("reconnect without user", [i32(2004)], [6, 1]),
            ("update downloaded", [i32(2005), s(a), s("https://example.test/u.dmg"), s("/nonexistent/u.dmg")],
             [0, 0]),
            ("update downloaded without path", [i32(2005), s(a), s("https://example.test/u.dmg")], [6, 1]),
            ("2006", [i32(2006)], [0, 0]),
            ("disable, not permitted", [i32(2008), s("true"), s("reason"), s(a)], [6, 1]),
            # Enabling the agent and switching ZTNA act on the whole machine: not from an account
            # without a login session.
            ("enable, no login session", [i32(2008), s("false"), s(""), s(a)], [6, 1]),
            ("disable without user", [i32(2008), s("true"), s("reason")], [6, 1]),
            ("ZTNA off, not permitted", [i32(2012), s("true"), s(a)], [6, 1]),
            ("ZTNA on, no login session", [i32(2012), s("false"), s(a)], [6, 1]),
            ("ZTNA without user", [i32(2012), s("true")], [6, 1]),
            ("more than 1 MiB in parts", [i32(2002)] + [{"hex": "00" * 4000}] * 300, [27, 0]),
            ("a part over 4096 bytes (the agent drops the peer)", [i32(2002), {"hex": "00" * 5000}], None),
            ("still served", [i32(1)], [0, 0]),
        ]
        result = self.service.client_run({"requests": [c[1] for c in cases]}, self.a)
        for (name, _, expected), reply in zip(cases, result["replies"]):
            with self.subTest(name):
                self.assertEqual(reply if reply is None else reply[:2], expected)

    def test_03_no_user_acts_for_another_root_may(self):
        a, b = self.a.pw_name, self.b.pw_name
        as_a = self.service.client_run({"requests": [
            [i32(2000), s(b), s("local")], [i32(2002), s(b)], [i32(2008), s("false"), s(""), s(b)],
            [i32(2012), s("false"), s(b)], [i32(2005), s(b), s("https://example.test/u.dmg"), s("/tmp/u.dmg")],
            [i32(2002), s(a)]]}, self.a)
        self.assertEqual([r[:2] for r in as_a["replies"]], [[6, 1]] * 5 + [[0, 0]])
        as_root = self.service.client_run({"requests": [[i32(2002), s(a)], [i32(2004), s(b)],
                                                        [i32(2008), s("true"), s("r"), s(b)]]})
        # Root may act for anyone and is not held to the users' policy (the orchestrator keeps its own).
        self.assertEqual([r[:2] for r in as_root["replies"]], [[0, 0]] * 3)

    def test_04_each_user_sees_only_their_own_notifications(self):
        svc = self.service
        b_endpoint = "ipc://" + os.path.join(svc.run_dir, "users", str(self.b.pw_uid), ".scipub")
        plan = {"subscribe": [""], "listen": 4}
        proc_a = svc.client_start(dict(plan, login=self.a.pw_name,
                                       requests=[[i32(2002), s(self.a.pw_name)]]), self.a)
        proc_b = svc.client_start(dict(plan, login=self.b.pw_name,
                                       requests=[[i32(2002), s(self.b.pw_name)]]), self.b)
        # A tries B's publish socket directly.
        spy = svc.client_run({"subscribe": [""], "listen": 4, "publish_override": b_endpoint,
                              "requests": [[i32(2000), s(self.a.pw_name), s("x")]]}, self.a)
        out_a = json.loads(proc_a.stdout.read())
        out_b = json.loads(proc_b.stdout.read())
        for proc in (proc_a, proc_b):
            proc.stdout.close()
            proc.wait(timeout=60)
        self.assertEqual(out_a["login"][:2], [0, 0])
        for out, own in ((out_a, self.a.pw_name), (out_b, self.b.pw_name)):
            keys = {note[0] for note in out["notes"]}
            self.assertTrue(keys <= {"ALL", own}, keys)
            settings = [n for n in out["notes"] if n[1] == 2 and n[0] == own]
            self.assertTrue(settings, out["notes"])
            self.check_settings(bytes.fromhex(settings[-1][2][0]).decode())
            statuses = [n for n in out["notes"] if n[1] == 1]
            self.assertTrue(statuses, out["notes"])
            self.check_status(bytes.fromhex(statuses[-1][2][0]).decode())
        self.assertEqual(spy["notes"], [])

    def check_status(self, text):
        document = json.loads(text)
        self.assertEqual(list(document), ["cs", "ct", "ama", "m", "ztna"])
        self.assertIsInstance(document["cs"], int)
        self.assertTrue(0 <= document["cs"] <= 16)
        self.assertRegex(document["ct"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertIn(document["ama"], ("", "true", "false"))
        self.assertIn(document["ztna"], ("", "true", "false"))
        for line in document["m"]:
            self.assertEqual(list(line), ["t", "m"])
            self.assertIsInstance(line["t"], int)
            self.assertIsInstance(line["m"], str)

    def check_settings(self, text):
        document = json.loads(text)
        self.assertEqual(list(document), ["p", "f", "dx", "dr", "s", "aslu"])
        # allowUserDisable (off), allowUsersToReconnect and allowUserDisableZTNA (both off in this policy)
        self.assertEqual(document["p"], [False, False, False])
        self.assertIsInstance(document["f"], bool)
        self.assertIsInstance(document["dx"], str)
        self.assertEqual(document["dr"], [])
        self.assertIsInstance(document["s"], bool)
        self.assertEqual(document["aslu"], "")

    def test_05_a_peer_that_never_reads_replies_does_not_jam_the_others(self):
        flood = ("import zmq,struct\nc=zmq.Context()\nd=c.socket(zmq.DEALER)\nd.setsockopt(zmq.LINGER,0)\n"
                 "d.connect(open(%r).read())\n"
                 "[d.send_multipart([b'', struct.pack('=i', 0), b'\\x07', b'x'*100]) for _ in range(3000)]\n"
                 "import time; time.sleep(1)\n") % self.service.scicmd
        subprocess.run(["setpriv", "--reuid=%d" % self.b.pw_uid, "--regid=%d" % self.b.pw_gid, "--clear-groups",
                        PYTHON, "-c", flood], check=True, timeout=60)
        result = self.service.client_run({"requests": [[i32(2002), s(self.a.pw_name)]]}, self.a)
        self.assertEqual(result["replies"][0][:2], [0, 0])

    def test_06_providers_states_and_a_users_stop_refused_without_une(self):
        nobody = pwd.getpwnam("nobody")
        for user in (self.a, nobody):
            with self.subTest(user.pw_name):
                name = user.pw_name
                states = wait_for_states(self.service, user)
                self.assertEqual(states, (3, 3), "the packet tunnel and the proxy run with the service")
                result = self.service.client_run({"requests": [
                    [i32(2020), s("stop"), s(name)], [i32(2020), s("status"), s(self.b.pw_name)],
                    [i32(2020), s("stop"), s(self.b.pw_name)], [i32(2020), s("start"), s(name)],
                    [i32(2020), s("status")]]}, user)
                self.assertEqual([r[:2] for r in result["replies"]], [[6, 1]] * 5)
        time.sleep(1.0)
        self.assertIsNone(self.service.proc.poll(), "a refused stop stops nothing")
        self.assertEqual(wait_for_states(self.service, self.a), (3, 3))

    def test_07_the_client_prints_the_status_document_decoded(self):
        # The README's status command: the documents as JSON, so the reader finds "cs" with its value.
        svc = self.service
        out = subprocess.run(["setpriv", "--reuid=%d" % self.a.pw_uid, "--regid=%d" % self.a.pw_gid,
                              "--clear-groups", PYTHON, svc.client],
                             input=json.dumps({"scicmd": svc.scicmd, "subscribe": [""], "listen": 3,
                                               "login": self.a.pw_name}),
                             capture_output=True, text=True, timeout=60, check=True).stdout
        self.assertRegex(out, r'"cs":\d+,')
        statuses = [n for n in json.loads(out)["notes"] if n[1] == 1]
        self.assertTrue(statuses, out)
        for note in statuses:
            self.assertEqual(note[3][0], json.loads(bytes.fromhex(note[2][0]).decode()))
            self.check_status(json.dumps(note[3][0]))

    def test_99_log_line_and_stop(self):
        text = "hello\nforged line\x1b[31m"
        result = self.service.client_run({"requests": [[i32(2001), s("true"), s(text)]]}, self.a)
        self.assertEqual(result["replies"][0][:2], [0, 0])
        time.sleep(0.5)
        elapsed = self.service.stop()
        print("service stop: %.3f s" % elapsed)
        self.assertFalse(os.path.exists(self.service.scicmd))
        lines = self.service.diagnostic_lines()
        marked = [l for l in lines if "(Notifier) (user %s, uid %d) hello" % (self.a.pw_name, self.a.pw_uid) in l]
        self.assertEqual(len(marked), 1, lines[-20:])
        self.assertIn("hello\\x0aforged line\\x1b[31m", marked[0])
        self.assertFalse(any(l.startswith("forged line") for l in lines))


class ProviderStopTest(unittest.TestCase):
    """A user's stop of the providers, allowed while an administrator has set "UNE" to "true"."""

    def setUp(self):
        self.user = make_user("vsci", "s")
        self.addCleanup(subprocess.run, ["userdel", self.user.pw_name], check=False)
        self.service = Service()
        self.addCleanup(self.service.remove)

    def test_a_user_stops_the_providers_with_une_and_the_service_ends(self):
        self.assertEqual(wait_for_states(self.service, self.user), (3, 3))
        # The service removes "UNE" once its start has succeeded, which may be after its interface
        # answers: an administrator's setting counts from then on, so it is set until it holds.
        path = os.path.join(self.service.root, DATA, "com.orvalle.veyra.plist")
        reply = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(path, "rb") as f:
                prefs = plistlib.load(f)
            prefs["UNE"] = "true"
            with open(path, "wb") as f:
                plistlib.dump(prefs, f)
            result = self.service.client_run({"requests": [[i32(2020), s("stop"), s(self.user.pw_name)]]},
                                             self.user)
            reply = result["replies"][0][:2]
            if reply != [6, 1]:
                break
            time.sleep(0.5)
        self.assertEqual(reply, [0, 0])
        self.assertEqual(self.service.proc.wait(timeout=90), 0)
        self.assertFalse(os.path.exists(self.service.scicmd))


if __name__ == "__main__":
    unittest.main(verbosity=2)
