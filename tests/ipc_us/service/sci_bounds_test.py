#!/usr/bin/python3
"""The running service's service-control interface against hostile local users.

Starts veyra-sysext (argv[1]) under a private VEYRA_ROOT in a network namespace of its own, with a
policy that lets users do everything, and checks as unprivileged uids (setpriv): that a flood of huge
requests does not grow the agent's memory, that root is answered in time while two users flood the
interface with requests and raw connections, that a system account without a login session cannot act
on the whole machine, and that a uid without a user name is refused and nothing is done in its name.
"""
import json
import os
import plistlib
import pwd
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "support"))
from agent_service import DATA, ServiceWithUsersCase, diagnostic_lines, i32, make_user, s, start_service  # noqa: E402,F401

AGENT = sys.argv.pop(1)
PYTHON = "/usr/bin/python3"
NOBODY = 65534
MB = 1000 * 1000

# A flooding client: raw ZMTP 3.0 over the Unix socket (a REQ peer), so that the sender's own memory
# stays flat whatever it sends. Modes: "huge" (one request of the given bytes in 4096-byte parts on
# each of n connections), "requests" (small requests as fast as replies come, pipelined), "connect"
# (connections opened and closed as fast as possible, some held open, some sending garbage).
FLOODER = r'''
import os, socket, struct, sys, threading, time
mode, path, count, amount, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
GREETING = b"\xff" + b"\0" * 8 + b"\x7f" + b"\x03\x00" + b"NULL" + b"\0" * 16 + b"\0" + b"\0" * 31
READY = b"\x05READY\x0bSocket-Type" + struct.pack(">I", 6) + b"DEALER"

def frame(body, more):
    flags = 1 if more else 0
    if len(body) > 255:
        return bytes([flags | 2]) + struct.pack(">Q", len(body)) + body
    return bytes([flags, len(body)]) + body

def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(GREETING + bytes([4, len(READY)]) + READY)
    return s

sent = [0]
end = time.monotonic() + seconds

def huge():
    try:
        s = connect()
        chunk = b"".join(frame(b"\0" * 4096, True) for _ in range(64))
        s.sendall(frame(b"", True) + frame(struct.pack("=i", 2002), True))
        done = 0
        while done < amount and time.monotonic() < end:
            s.sendall(chunk)
            done += 64 * 4096
            sent[0] += 64 * 4096
        s.sendall(frame(b"x", False))
        s.settimeout(1)
        s.recv(100)
    except OSError:
        pass

def requests():
    request = frame(b"", True) + frame(struct.pack("=i", 2002), True) + frame(b"nobody", False)
    trace = frame(b"", True) + frame(struct.pack("=i", 0), True) + frame(b"\x07", True) + frame(b"x" * 200, False)
    while time.monotonic() < end:
        try:
            s = connect()
            s.settimeout(2)
            while time.monotonic() < end:
                s.sendall((request + trace) * 16)
                s.recv(65536)
        except OSError:
            time.sleep(0.001)

def connections():
    held = []
    while time.monotonic() < end:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(path)
            except BlockingIOError:
                pass
            if len(held) < 40:
                held.append(s)
            else:
                try:
                    s.send(b"\xff" * 7)
                except OSError:
                    pass
                s.close()
        except OSError:
            time.sleep(0.001)

target = {"huge": huge, "requests": requests, "connect": connections}[mode]
threads = [threading.Thread(target=target) for _ in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(sent[0])
'''


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def free_uid():
    """A uid without a passwd entry."""
    for uid in range(54321, 60000):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
    raise RuntimeError("no free uid")


class Service:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vscb-")
        os.chmod(self.root, 0o755)
        os.makedirs(os.path.join(self.root, DATA))
        # Policy: users may reconnect, disable the agent and switch ZTNA.
        with open(os.path.join(self.root, DATA, "com.orvalle.veyra.plist"), "wb") as f:
            plistlib.dump({"allowUsersToReconnect": "true", "allowUserDisable": "true",
                           "allowUserDisableZTNA": "true"}, f)
        for name in ("sci_client.py",):
            with open(os.path.join(HERE, name)) as src, open(os.path.join(self.root, name), "w") as dst:
                dst.write(src.read())
        with open(os.path.join(self.root, "flooder.py"), "w") as f:
            f.write(FLOODER)
        for name in ("sci_client.py", "flooder.py"):
            os.chmod(os.path.join(self.root, name), 0o755)
        self.run_dir = os.path.join(self.root, "run/veyra-agent")
        self.scicmd = os.path.join(self.run_dir, "scicmd")
        self.reply_path = os.path.join(self.run_dir, ".scisub")
        self.proc = start_service(AGENT, self.root, step=0.1)
        self.pid = self.agent_pid()

    def agent_pid(self):
        # The service runs under unshare's exec'd shell, which execs the agent: same process.
        return self.proc.pid

    def remove(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        subprocess.run(["rm", "-rf", self.root], check=False)

    def as_uid(self, uid, gid):
        return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups"]

    def client_run(self, plan, uid=None, gid=None):
        plan = dict(plan, scicmd=self.scicmd)
        command = [PYTHON, os.path.join(self.root, "sci_client.py")]
        if uid is not None:
            command = self.as_uid(uid, gid if gid is not None else uid) + command
        env = dict(os.environ, HOME="/")
        out = subprocess.run(command, input=json.dumps(plan), capture_output=True, text=True, timeout=60, env=env)
        if out.returncode != 0:
            raise RuntimeError("client failed: " + out.stderr)
        return json.loads(out.stdout)

    def flood(self, uid, gid, mode, count, amount, seconds):
        command = self.as_uid(uid, gid) + [PYTHON, os.path.join(self.root, "flooder.py"), mode, self.reply_path,
                                           str(count), str(amount), str(seconds)]
        return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


class BoundsTest(ServiceWithUsersCase):
    user_prefix = "vscb"
    users_by_attribute = {"other": "o"}

    @classmethod
    def make_service(cls):
        return Service()

    def test_1_huge_requests_from_one_user_leave_the_agents_memory_alone(self):
        svc = self.service
        before = rss_kib(svc.pid)
        flood = svc.flood(NOBODY, NOBODY, "huge", 30, 100 * MB, 60)
        peak = before
        while flood.poll() is None:
            peak = max(peak, rss_kib(svc.pid))
            time.sleep(0.02)
        sent = int(flood.stdout.read() or 0)
        flood.stdout.close()
        peak = max(peak, rss_kib(svc.pid))
        print("30 x 100 MB from uid %d: agent RSS %d KiB before, %d KiB at most (+%d KiB); %d bytes taken"
              % (NOBODY, before, peak, peak - before, sent))
        self.assertLess(peak - before, 50 * 1024)
        result = svc.client_run({"requests": [[i32(1)]]})
        self.assertEqual(result["replies"][0][:2], [0, 0], "root is still served")

    def test_2_root_is_answered_in_time_while_two_users_flood(self):
        svc = self.service
        # A few seconds in the test suite; longer runs for a measurement by hand.
        seconds = float(os.environ.get("SCI_FLOOD_SECONDS", "8"))
        floods = []
        for uid, gid in ((NOBODY, NOBODY), (self.other.pw_uid, self.other.pw_gid)):
            floods.append(svc.flood(uid, gid, "requests", 6, 0, seconds))
            floods.append(svc.flood(uid, gid, "connect", 4, 0, seconds))
        # The legitimate client: root's, one request after the other for as long as the flood lasts,
        # connecting anew every ten requests as a status application does after a reset.
        probe = (r'''
import json, os, struct, sys, time, zmq
c = zmq.Context(1)
def sock():
    s = c.socket(zmq.REQ)
    for o, v in ((zmq.LINGER, 0), (zmq.SNDTIMEO, 1000), (zmq.RCVTIMEO, 1000), (zmq.MAXMSGSIZE, 4096)):
        s.setsockopt(o, v)
    own = os.path.join(os.path.dirname(%r), "users", str(os.geteuid()), "scicmd")
    s.connect(open(own if os.path.exists(own) else %r).read().split()[0])
    return s
s = sock()
lost, times = 0, []
end = time.monotonic() + %f
n = 0
while time.monotonic() < end:
    n += 1
    if n %% 10 == 0:
        s.close()
        s = sock()
    t = time.monotonic()
    try:
        s.send_multipart([struct.pack("=i", 1)])
        s.recv_multipart()
        times.append(time.monotonic() - t)
    except zmq.ZMQError:
        lost += 1
        s.close()
        s = sock()
    time.sleep(0.002)
print(json.dumps({"answered": len(times), "lost": lost, "slow": sum(1 for x in times if x > 1.0),
                  "max": max(times) if times else None}))
''') % (svc.scicmd, svc.scicmd, seconds - 1)
        time.sleep(0.5)
        out = subprocess.run([PYTHON, "-c", probe], capture_output=True, text=True, timeout=seconds + 30)
        for flood in floods:
            flood.wait(timeout=seconds + 30)
            flood.stdout.close()
        result = json.loads(out.stdout)
        total = result["answered"] + result["lost"]
        share = (result["answered"] - result["slow"]) / max(total, 1)
        print("root under a flood of two users: %d requests, %d unanswered within 1 s, %d answered late "
              "(%.3f %% in time), slowest answer %s s" % (total, result["lost"], result["slow"], 100 * share,
                                                          result["max"]))
        self.assertGreater(total, 30)
        self.assertGreaterEqual(share, 0.999)

    def test_3_a_system_account_cannot_act_on_the_whole_machine(self):
        svc = self.service
        nobody = pwd.getpwuid(NOBODY).pw_name
        machine = [
            [i32(2004), s(nobody)],
            [i32(2012), s("true"), s(nobody)],
            [i32(2012), s("false"), s(nobody)],
            [i32(2008), s("true"), s("reason"), s(nobody)],
            [i32(2008), s("false"), s(""), s(nobody)],
        ]
        as_nobody = svc.client_run({"requests": machine + [[i32(2002), s(nobody)]]}, NOBODY, NOBODY)
        self.assertEqual([r[:2] for r in as_nobody["replies"]], [[6, 1]] * len(machine) + [[0, 0]])
        as_root = svc.client_run({"requests": [[i32(2012), s("false"), s("")], [i32(2008), s("false"), s(""), s("")]]})
        self.assertEqual([r[:2] for r in as_root["replies"]], [[0, 0]] * 2)

    def test_4_a_uid_without_a_user_name_is_refused_and_nothing_is_done_in_its_name(self):
        svc = self.service
        uid = free_uid()
        result = svc.client_run({"subscribe": [""], "listen": 2, "requests": [
            [i32(2000), s(""), s("local")], [i32(2004), s("")], [i32(2002), s("")],
            [i32(2001), s("true"), s("from nobody at all")], [i32(2012), s("true"), s("")]]}, uid, uid)
        self.assertEqual([r[:2] for r in result["replies"]], [[6, 1]] * 5)
        # Nothing reached the orchestrator in its name.
        time.sleep(0.5)
        lines = diagnostic_lines(svc.root)
        self.assertFalse([l for l in lines if "Programmatic" in l], lines[-20:])
        self.assertFalse([l for l in lines if "from nobody at all" in l], lines[-20:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
