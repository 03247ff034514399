"""What the window tests share: an Xvfb display of their own, and a child's output read line by line."""
import os
import queue
import subprocess
import threading

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def outcome(passed="all passed"):
    """The run's exit code: 1 after any failed check, else 0 (with the summary line printed)."""
    if failures:
        print("%d failed" % len(failures))
        return 1
    print(passed)
    return 0


def start_display():
    """An Xvfb server on a free display number; returns the process and the display name."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["/usr/bin/Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        number = f.readline().strip()
    if not number:
        raise SystemExit("Xvfb did not start")
    return xvfb, ":" + number.decode()


class Lines:
    """A child's standard output, line by line, read on a thread of its own."""

    def __init__(self, stream):
        self.queue = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def get(self, timeout):
        return self.queue.get(timeout=timeout)
