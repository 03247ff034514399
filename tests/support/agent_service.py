"""What the tests of the running service share: veyra-sysext started as root under a private VEYRA_ROOT
in a network namespace of its own (loopback up), and the lines of its diagnostic log."""
import os
import pwd
import subprocess
import time
import unittest
import uuid

DATA = "Library/Application Support/Orvalle Veyr Agent"


def connection_file(root):
    return os.path.join(root, "run/veyra-agent/scicmd")


def start_service(program, root, step=0.05, limit=30):
    """Starts the service and returns its process once it has written its connection file; raises
    RuntimeError when it ends first or takes longer than limit seconds (the process then killed)."""
    env = dict(os.environ, VEYRA_ROOT=root)
    env.pop("NOTIFY_SOCKET", None)
    proc = subprocess.Popen(["/usr/bin/unshare", "--net", "/bin/sh", "-c", 'ip link set lo up && exec "$0"',
                             program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    scicmd = connection_file(root)
    deadline = time.monotonic() + limit
    while not os.path.exists(scicmd):
        if time.monotonic() > deadline or proc.poll() is not None:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            raise RuntimeError("the service did not write its connection file")
        time.sleep(step)
    return proc


def diagnostic_lines(root):
    """The service's diagnostic-log lines under root, file by file in name order."""
    lines = []
    directory = os.path.join(root, DATA)
    for name in sorted(os.listdir(directory)):
        if name.startswith("veyr-agent-log"):
            with open(os.path.join(directory, name), errors="replace") as f:
                lines += f.read().splitlines()
    return lines


def i32(n):
    """A 32-bit number part of a service-control request, as sci_client.py takes it."""
    return {"i32": n}


def s(text):
    """A text part of a service-control request, as sci_client.py takes it."""
    return {"s": text}


def make_user(prefix, tag):
    """A throwaway local account (no home, no login shell); remove it with userdel."""
    name = "%s%s%s" % (prefix, tag, uuid.uuid4().hex[:8])
    subprocess.run(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name], check=True)
    return pwd.getpwnam(name)


class ServiceWithUsersCase(unittest.TestCase):
    """Tests that share throwaway users (users: attribute name -> tag) and one running service
    (make_service()); both are removed when the class ends, also after a failed start."""

    user_prefix = "vsvc"
    users_by_attribute = {}

    @classmethod
    def make_service(cls):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.users = []
        cls.service = None
        try:
            for attribute, tag in cls.users_by_attribute.items():
                user = make_user(cls.user_prefix, tag)
                cls.users.append(user)
                setattr(cls, attribute, user)
            cls.service = cls.make_service()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.service:
            cls.service.remove()
        for user in cls.users:
            subprocess.run(["userdel", user.pw_name], check=False)
