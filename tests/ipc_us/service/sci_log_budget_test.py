#!/usr/bin/python3
"""What one local account can write to the running service's logs through the log command (2001).

Starts veyra-sysext (argv[1]) under a private VEYRA_ROOT in a network namespace of its own and floods
it as uid 65534 (setpriv) from several processes with diagnostic-log lines: the bytes that account
adds to the diagnostic log stay within a burst and a rate, the drop is said once, the number dropped
is said with the account's next line, and another account's line is still written. The flood lasts
LOG_FLOOD_SECONDS (10 by default; 60 for the figure of a minute).
"""
import json
import os
import pwd
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "support"))
from agent_service import DATA, ServiceWithUsersCase, diagnostic_lines, start_service  # noqa: E402

AGENT = sys.argv.pop(1)
PYTHON = "/usr/bin/python3"
NOBODY = 65534
# The bounds an account's log lines are held to (the agent's defaults).
BURST, PER_MINUTE = 20, 30

# One flooding process: 2001 requests with the flag "true", as fast as the replies come; prints the
# number of requests answered.
FLOODER = r'''
import os, struct, sys, time, zmq
scicmd, seconds, size, tag = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
own = os.path.join(os.path.dirname(scicmd), "users", str(os.geteuid()), "scicmd")
endpoint = open(own if os.path.exists(own) else scicmd).read().split()[0]
c = zmq.Context(1)
def sock():
    s = c.socket(zmq.REQ)
    for o, v in ((zmq.LINGER, 0), (zmq.SNDTIMEO, 2000), (zmq.RCVTIMEO, 2000)):
        s.setsockopt(o, v)
    s.connect(endpoint)
    return s
s = sock()
answered, n = 0, 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    n += 1
    text = ("%s %d " % (tag, n)).encode()
    try:
        s.send_multipart([struct.pack("=i", 2001), b"true", text + b"x" * max(0, size - len(text))])
        s.recv_multipart()
        answered += 1
    except zmq.ZMQError:
        s.close()
        s = sock()
print(answered)
'''


class Service:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vslb-")
        os.chmod(self.root, 0o755)
        os.makedirs(os.path.join(self.root, DATA))
        self.flooder = os.path.join(self.root, "flooder.py")
        with open(self.flooder, "w") as f:
            f.write(FLOODER)
        os.chmod(self.flooder, 0o755)
        self.scicmd = os.path.join(self.root, "run/veyra-agent/scicmd")
        self.proc = start_service(AGENT, self.root, step=0.1)

    def remove(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        subprocess.run(["rm", "-rf", self.root], check=False)

    def flood(self, uid, gid, seconds, size, tag):
        command = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", PYTHON, self.flooder,
                   self.scicmd, str(seconds), str(size), tag]
        return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                env=dict(os.environ, HOME="/"))


def wait_for(condition, limit=30):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


class LogBudgetTest(ServiceWithUsersCase):
    user_prefix = "vslb"
    users_by_attribute = {"other": "o"}

    @classmethod
    def make_service(cls):
        return Service()

    def test_one_account_flooding_the_diagnostic_log_adds_a_burst_and_a_rate(self):
        svc = self.service
        nobody = "(user %s, uid %d) " % (pwd.getpwuid(NOBODY).pw_name, NOBODY)
        seconds = float(os.environ.get("LOG_FLOOD_SECONDS", "10"))
        size = 2000
        floods = [svc.flood(NOBODY, NOBODY, seconds, size, "flood") for _ in range(8)]
        answered = 0
        for flood in floods:
            answered += int(flood.communicate(timeout=seconds + 60)[0] or 0)

        def mine():
            return [line for line in diagnostic_lines(svc.root) if nobody in line]
        # The lines of the flood that were taken, and the one line that says the rest are dropped, run
        # on the service's pool after their replies and are then written by the log's writer: on a
        # loaded machine the last of them may reach the file well after the flood. Every line of the
        # burst is written (a line refused because the account had too many commands waiting is not
        # charged, and is counted with the dropped ones).
        wait_for(lambda: sum(" flood " in line for line in mine()) >= BURST, limit=90)
        wait_for(lambda: any("log lines of this user beyond" in line for line in mine()), limit=60)
        lines = mine()
        flood_lines = [line for line in lines if " flood " in line]
        added = sum(len(line) + 1 for line in lines)
        print("uid %d, 8 processes for %.0f s: %d lines of %d bytes answered; %d lines, %d bytes added to the "
              "diagnostic log" % (NOBODY, seconds, answered, size, len(flood_lines), added))
        self.assertGreater(answered, 100, "the flood ran")
        allowed = BURST + int(PER_MINUTE * seconds / 60) + 2
        self.assertGreaterEqual(len(flood_lines), BURST)
        self.assertLessEqual(len(flood_lines), allowed)
        self.assertLessEqual(added, (allowed + 3) * (size + 200))
        announced = [line for line in lines if "log lines of this user beyond" in line]
        self.assertEqual(len(announced), 1, announced)

        # Another account is not held by nobody's bound.
        other = svc.flood(self.other.pw_uid, self.other.pw_gid, 0.5, 40, "other")
        other.communicate(timeout=60)
        self.assertTrue(wait_for(lambda: any("(user %s, uid %d) other 1 " % (self.other.pw_name, self.other.pw_uid)
                                             in line for line in diagnostic_lines(svc.root))))

        # Each dropped line is counted once: the counts said with nobody's later lines add up to the
        # lines of the flood that were answered and not written (the later lines' own drops added).
        def said():
            return sum(int(line.split(nobody)[1].split()[0]) for line in diagnostic_lines(svc.root)
                       if nobody in line and "log lines of this user were dropped" in line)

        def all_said():
            svc.flood(NOBODY, NOBODY, 0.2, 40, "later").communicate(timeout=60)
            return said() >= answered - len(flood_lines)
        self.assertTrue(wait_for(all_said, limit=30), (said(), answered, len(flood_lines)))

if __name__ == "__main__":
    unittest.main(verbosity=2)
