#!/usr/bin/python3
"""The running service's service-control interface met by many local accounts.

Starts veyra-sysext (argv[1]) under a private VEYRA_ROOT in a network namespace of its own and checks,
as unprivileged uids (with and without a passwd entry): that no account can write into the agent's
run directory; that connections which never finish their greeting (one byte, a ZMTP 2.0 greeting)
are closed and that root is answered within a second while eight uids each hold 64 of them; that a
READY command with a client's metadata properties is taken; that the per-user publish table gives
the places of users who left back to later users; and that the stop leaves nothing of the users
behind.
"""
import json
import os
import pwd
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "support"))
from agent_service import DATA, start_service  # noqa: E402

AGENT = sys.argv.pop(1)
PYTHON = "/usr/bin/python3"
NOBODY = 65534
# How long a user has had nothing connected before the agent gives their place to a later user.
RECLAIM_AFTER = 5.0

GREETING = b"\xff" + b"\0" * 8 + b"\x7f" + b"\x03\x00" + b"NULL" + b"\0" * 16 + b"\0" + b"\0" * 31


def ready(socket_type=b"REQ"):
    body = b"\x05READY\x0bSocket-Type" + struct.pack(">I", len(socket_type)) + socket_type
    return bytes([4, len(body)]) + body


def free_uids(count, start=54000):
    """Uids without a passwd entry."""
    uids = []
    uid = start
    while len(uids) < count:
        try:
            pwd.getpwuid(uid)
        except KeyError:
            uids.append(uid)
        uid += 1
    return uids


# Holds connections to the reply endpoint as one uid: each connection sends one byte and waits; a
# connection the agent closes is opened again at once. Prints one line when all are held, then the
# number of connections the agent closed when it ends.
HOLDER = r'''
import os, select, socket, sys, time
path, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
end = time.monotonic() + seconds
held, closed, told = {}, 0, False
def open_one():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        s.send(b"\xff")
    except OSError:
        s.close()
        return
    s.setblocking(False)
    held[s.fileno()] = s
while time.monotonic() < end:
    while len(held) < count and time.monotonic() < end:
        before = len(held)
        open_one()
        if len(held) == before:
            time.sleep(0.01)
            break
    if not told and len(held) >= count:
        print("held", flush=True)
        told = True
    ready, _, _ = select.select(list(held), [], [], 0.05)
    for fd in ready:
        s = held[fd]
        try:
            data = s.recv(4096)
        except BlockingIOError:
            continue
        except OSError:
            data = b""
        if not data:
            del held[fd]
            s.close()
            closed += 1
print(closed, flush=True)
'''

# As each uid in turn (forked from root, so that a hundred accounts take seconds): command 1 on the
# shared endpoint with a fresh request socket, then closes. Prints [uid, code or null] per uid.
ASK_AS_EACH = r'''
import json, os, struct, sys
scicmd, uids = sys.argv[1], json.loads(sys.argv[2])
results = []
for uid in uids:
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        code = None
        try:
            os.setgroups([])
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
            import zmq
            c = zmq.Context(1)
            s = c.socket(zmq.REQ)
            for o, v in ((zmq.LINGER, 0), (zmq.SNDTIMEO, 3000), (zmq.RCVTIMEO, 3000)):
                s.setsockopt(o, v)
            s.connect(open(scicmd).read().split()[0])
            s.send_multipart([struct.pack("=i", 1)])
            code = struct.unpack("=H", s.recv_multipart()[0])[0]
            s.close()
            c.term()
        except Exception:
            pass
        os.write(w, json.dumps(code).encode())
        os._exit(0)
    os.close(w)
    out = b""
    while True:
        chunk = os.read(r, 100)
        if not chunk:
            break
        out += chunk
    os.close(r)
    os.waitpid(pid, 0)
    results.append([uid, json.loads(out or b"null")])
print(json.dumps(results))
'''

# Root's probe: command 1 on a fresh request socket each time, to the given endpoint; the times.
PROBE = r'''
import json, struct, sys, time, zmq
endpoint, count = sys.argv[1], int(sys.argv[2])
c = zmq.Context(1)
times = []
for _ in range(count):
    s = c.socket(zmq.REQ)
    for o, v in ((zmq.LINGER, 0), (zmq.SNDTIMEO, 5000), (zmq.RCVTIMEO, 5000)):
        s.setsockopt(o, v)
    started = time.monotonic()
    s.connect(endpoint)
    try:
        s.send_multipart([struct.pack("=i", 1)])
        code = struct.unpack("=H", s.recv_multipart()[0])[0]
        times.append([code, time.monotonic() - started])
    except zmq.ZMQError:
        times.append([None, time.monotonic() - started])
    s.close()
    time.sleep(0.05)
print(json.dumps(times))
'''

# A client whose READY command carries metadata properties of the given bytes.
METADATA_CLIENT = r'''
import json, struct, sys, zmq
endpoint, size = sys.argv[1], int(sys.argv[2])
c = zmq.Context(1)
s = c.socket(zmq.REQ)
for o, v in ((zmq.LINGER, 0), (zmq.SNDTIMEO, 3000), (zmq.RCVTIMEO, 3000)):
    s.setsockopt(o, v)
s.setsockopt(zmq.METADATA, b"X-Client-Details:" + b"d" * size)
s.connect(endpoint)
try:
    s.send_multipart([struct.pack("=i", 1)])
    print(json.dumps(struct.unpack("=H", s.recv_multipart()[0])[0]))
except zmq.ZMQError:
    print("null")
'''


def as_uid(uid):
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]


def closed_within(sock, seconds):
    """Seconds until the agent closed the connection (it may send its greeting first), or None."""
    sock.settimeout(0.2)
    started = time.monotonic()
    while time.monotonic() - started < seconds:
        try:
            if sock.recv(4096) == b"":
                return time.monotonic() - started
        except socket.timeout:
            continue
        except OSError:
            return time.monotonic() - started
    return None


class PlacesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vscp-")
        os.chmod(cls.root, 0o755)
        os.makedirs(os.path.join(cls.root, DATA))
        cls.scripts = {}
        for name, text in (("holder.py", HOLDER), ("ask.py", ASK_AS_EACH), ("probe.py", PROBE),
                           ("metadata.py", METADATA_CLIENT)):
            path = os.path.join(cls.root, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
            cls.scripts[name] = path
        cls.run_dir = os.path.join(cls.root, "run/veyra-agent")
        cls.scicmd = os.path.join(cls.run_dir, "scicmd")
        cls.shared = os.path.join(cls.run_dir, ".scisub")
        cls.children = []
        try:
            cls.proc = start_service(AGENT, cls.root, step=0.1)
        except BaseException:
            subprocess.run(["rm", "-rf", cls.root], check=False)
            raise

    @classmethod
    def tearDownClass(cls):
        for child in cls.children:
            if child.poll() is None:
                child.kill()
                child.wait()
        if cls.proc.poll() is None:
            cls.proc.kill()
            cls.proc.wait()
        subprocess.run(["rm", "-rf", cls.root], check=False)

    def start(self, command):
        child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.children.append(child)
        return child

    def ask_as(self, uids):
        out = subprocess.run([PYTHON, self.scripts["ask.py"], self.scicmd, json.dumps(uids)], capture_output=True,
                             text=True, timeout=600, check=True)
        return json.loads(out.stdout)

    def test_1_no_account_can_write_into_the_run_directory(self):
        uid = free_uids(1)[0]
        self.assertEqual([code for _, code in self.ask_as([NOBODY, uid])], [0, 0])
        probe = ("import os, sys\nfor d, dirs, files in os.walk(sys.argv[1]):\n"
                 "    try:\n        open(os.path.join(d, '.probe'), 'x').close(); print(d)\n"
                 "    except OSError: pass\n")
        for who in (NOBODY, uid):
            written = subprocess.run(as_uid(who) + [PYTHON, "-c", probe, self.run_dir], capture_output=True,
                                     text=True, timeout=60).stdout.split()
            self.assertEqual(written, [], "uid %d wrote into %s" % (who, written))
        for directory, dirs, files in os.walk(self.run_dir):
            info = os.lstat(directory)
            self.assertEqual(info.st_uid, 0, directory)
            self.assertEqual(stat.S_IMODE(info.st_mode) & 0o022, 0, directory)
            for name in files:
                path = os.path.join(directory, name)
                entry = os.lstat(path)
                if stat.S_ISSOCK(entry.st_mode):
                    continue
                self.assertTrue(stat.S_ISREG(entry.st_mode), path)
                self.assertEqual((entry.st_uid, stat.S_IMODE(entry.st_mode) & 0o022), (0, 0), path)
        # The user's sockets are theirs, and only theirs to connect to.
        for who in (NOBODY, uid):
            for name in (".scipub", ".scisub"):
                entry = os.lstat(os.path.join(self.run_dir, "users", str(who), name))
                self.assertTrue(stat.S_ISSOCK(entry.st_mode))
                self.assertEqual((entry.st_uid, stat.S_IMODE(entry.st_mode) & 0o077), (who, 0))

    def test_2_unfinished_greetings_are_closed_and_root_is_answered_under_eight_users_holders(self):
        # A peer that sent one byte, and a ZMTP 2.0 peer (signature, revision 1, socket type, identity).
        for name, first in (("one byte", b"\xff"), ("ZMTP 2.0", b"\xff" + b"\0" * 8 + b"\x7f\x01\x03\x00\x00")):
            with self.subTest(name):
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(self.shared)
                sock.sendall(first)
                took = closed_within(sock, 20)
                sock.close()
                print("%s: closed after %s s" % (name, "%.2f" % took if took is not None else "more than 20"))
                self.assertIsNotNone(took)
                self.assertLess(took, 12)
        seconds = float(os.environ.get("SCI_HOLD_SECONDS", "40"))
        holders = [self.start(as_uid(uid) + [PYTHON, self.scripts["holder.py"], self.shared, "64", str(seconds)])
                   for uid in free_uids(8, 55000)]
        started = time.monotonic()
        for holder in holders:
            self.assertEqual(holder.stdout.readline().strip(), "held")
        print("8 x 64 connections held after %.1f s" % (time.monotonic() - started))
        own = "ipc://" + os.path.join(self.run_dir, "users", "0", ".scisub")
        times = []
        for endpoint in ("ipc://" + self.shared, own):
            out = subprocess.run([PYTHON, self.scripts["probe.py"], endpoint, "10"], capture_output=True, text=True,
                                 timeout=120, check=True)
            times += [(endpoint, code, took) for code, took in json.loads(out.stdout)]
        closed = []
        for holder in holders:
            holder.wait(timeout=seconds + 60)
            closed.append(int(holder.stdout.readline() or 0))
            holder.stdout.close()
        slowest = max(t for _, _, t in times)
        print("root under 8 x 64 holders: %d requests, %d answered, slowest %.3f s; holders' connections closed "
              "by the agent: %s" % (len(times), sum(1 for _, c, _ in times if c == 0), slowest, closed))
        self.assertEqual([c for _, c, _ in times], [0] * len(times), times)
        self.assertLess(slowest, 1.0, times)
        self.assertTrue(all(n > 0 for n in closed), closed)

    def test_3_a_ready_with_metadata_is_taken_up_to_a_bound(self):
        for size, expected in ((8000, 0), (40000, 0), (200000, None)):
            with self.subTest(size=size):
                out = subprocess.run(as_uid(NOBODY) + [PYTHON, self.scripts["metadata.py"], "ipc://" + self.shared,
                                                       str(size)], capture_output=True, text=True, timeout=60)
                self.assertEqual(json.loads(out.stdout), expected, out.stderr)

    def test_4_the_places_of_users_who_left_go_to_later_users(self):
        uids = free_uids(140, 56000)
        results = self.ask_as(uids[:128])
        asked = time.monotonic()
        refused = [uid for uid, code in results if code != 0]
        started = time.monotonic()
        later = None
        while time.monotonic() - started < 30:
            later = self.ask_as([uids[128]])[0][1]
            if later == 0:
                break
            time.sleep(0.5)
        print("128 users asked (%d refused); the 129th user's answer: %s after %.1f s" %
              (len(refused), later, time.monotonic() - started))
        self.assertEqual(later, 0)
        # Each later user takes the place of one who left, that is of one with nothing connected for the
        # agent's five seconds. How many of the 128 have left by now depends on how fast they were asked:
        # once five seconds have passed since the last of them, they all have.
        time.sleep(max(0.0, asked + RECLAIM_AFTER + 0.5 - time.monotonic()))
        rest = self.ask_as(uids[129:])
        self.assertEqual([code for _, code in rest], [0] * len(rest))
        # What the users who left had in the run directory is gone with their places.
        users = os.listdir(os.path.join(self.run_dir, "users"))
        self.assertLessEqual(len(users), 128, users)
        # Root keeps its place.
        self.assertIn("0", users)

    def test_9_the_stop_leaves_nothing_of_the_users(self):
        self.assertEqual([code for _, code in self.ask_as([NOBODY])], [0])
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=60), 0)
        # The users' directories, their sockets and connection files, and the shared socket and file.
        left = []
        for directory, dirs, files in os.walk(self.run_dir):
            for name in files:
                path = os.path.join(directory, name)
                if directory != self.run_dir or name == "scicmd" or stat.S_ISSOCK(os.lstat(path).st_mode):
                    left.append(path)
            if directory != self.run_dir:
                left.append(directory)
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
