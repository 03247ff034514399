"""What the tests of the running service share: veyra-sysext started as root under a private VEYRA_ROOT
in a network namespace of its own (loopback up), and the lines of its diagnostic log."""
import os
import subprocess
import time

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
