#!/usr/bin/python3
"""The status window and the disable-reasons sheet as a user sees them: real GTK windows on an Xvfb
display of the test's own, the status model connected to a fake agent (pyzmq), screenshots of each
page and of the sheet saved in the screenshot directory.

argv: driver program, fake_agent.py, screenshot directory.
"""
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_support import Lines, check, outcome, start_display  # noqa: E402

DRIVER, FAKE_AGENT, SHOTS = sys.argv[1], sys.argv[2], sys.argv[3]


class Driver:
    def __init__(self, display, run, data):
        env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1", GTK_A11Y="none")
        self.process = subprocess.Popen([DRIVER, run, data], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=env, text=True)
        self.lines = Lines(self.process.stdout)
        self.answer(20)

    def answer(self, timeout=20):
        out = []
        while True:
            line = self.lines.get(timeout)
            if line is None or line == ".":
                return "\n".join(out)
            if not line.startswith("event="):
                out.append(line)

    def ask(self, command, timeout=20):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.answer(timeout)

    def state(self):
        return dict(line.split("=", 1) for line in self.ask("describe").splitlines() if "=" in line)

    def rows(self):
        return [line[4:] for line in self.ask("describe").splitlines() if line.startswith("row=")]

    def wait_for(self, predicate, what, seconds=15, poke=None):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if poke:
                poke()
            state = self.state()
            if predicate(state):
                return state
            time.sleep(0.3)
        check(False, what)
        return self.state()


class Agent:
    def __init__(self, run):
        self.process = subprocess.Popen(["/usr/bin/python3", FAKE_AGENT, run], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.lines = Lines(self.process.stdout)
        self.commands = []
        first = self.lines.get(20)
        assert json.loads(first)["ev"] == "ready", first
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        while True:
            line = self.lines.get(None)
            if line is None:
                return
            event = json.loads(line)
            if event["ev"] == "cmd":
                self.commands.append([bytes.fromhex(p) for p in event["parts"]])

    def publish(self, topic, document):
        control = {"op": "publish", "parts": [{"s": "ALL"}, {"i32": topic}, {"s": document}]}
        self.process.stdin.write(json.dumps(control) + "\n")
        self.process.stdin.flush()

    def stop(self):
        try:
            self.process.stdin.write('{"op":"quit"}\n')
            self.process.stdin.flush()
            self.process.wait(10)
        except Exception:
            self.process.kill()
            self.process.wait()


def status_document(cs, messages, seconds_ago=3725):
    connected = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=seconds_ago)
    return json.dumps({"cs": cs, "ct": connected.strftime("%Y-%m-%dT%H:%M:%SZ"), "ama": "", "ztna": "",
                       "m": [{"t": t, "m": m} for t, m in messages]})


SETTINGS = json.dumps({"p": [True, False, True], "f": True, "dx": "Friday 18:00", "s": False, "aslu": "",
                       "dr": ["Travelling", "Other (please specify)"]})


def write_logs(data):
    lines = ["[12-16-2025 09:00:00 (UTC+1:00)]: Agent started",
             "[12-16-2025 09:00:05 (UTC+1:00)]: Tunnel connected",
             "not a log line",
             "[12-16-2025 09:30:00 (UTC-3:30)]: Time zone changed"]
    with open(os.path.join(data, "veyr-agent-log-2025-12-16.log"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(data, "veyr-agent-log-2025-12-17.log"), "w") as f:
        f.write("[12-17-2025 08:00:00 (UTC-3:30)]: Second day\n")
    with open(os.path.join(data, "veyr-agent-log-notes.txt"), "w") as f:
        f.write("[12-17-2025 08:00:00 (UTC-3:30)]: not shown\n")


def main():
    os.makedirs(SHOTS, exist_ok=True)
    xvfb, display = start_display()
    run = tempfile.mkdtemp(prefix="vsw-")
    os.chmod(run, 0o755)
    os.makedirs(os.path.join(run, "users"), mode=0o755)
    data = tempfile.mkdtemp(prefix="vsw-data-")
    write_logs(data)
    agent = driver = None
    try:
        agent = Agent(run)
        driver = Driver(display, run, data)
        driver.ask("status")
        messages = [(2, "Slow gateway"), (0, "Plain note"), (1, "Certificate expires soon")]

        def publish_connected():
            agent.publish(2, SETTINGS)
            agent.publish(1, status_document(3, messages))

        state = driver.wait_for(lambda s: s["status"].startswith("Connected to Veyr for 01:02:0"),
                                "connected status text with the elapsed time", poke=publish_connected)
        check(state["statusColour"] == "rgba(0,199,82,1.00)", "connected box is green: " + state["statusColour"])
        check(state["authenticating"] == "0", "authenticating indicator hidden once connected")
        check(state["reconnect"] == "Reconnect disabled", "reconnect not permitted: " + state["reconnect"])
        check(state["reconnectTooltip"] == "In order to reconnect, please contact your system administrator",
              "reconnect tooltip names the administrator")
        check(state["version"].startswith("Version: "), "version line: " + state["version"])
        rows = driver.rows()
        check(rows == ["dialog-error|Certificate expires soon",
                       "dialog-error|System extension needs authorization in System Preferences",
                       "dialog-warning|Slow gateway", "-|Plain note"], "rows placed by kind: %r" % rows)
        driver.ask("netext 2 ")
        driver.ask("page 0")
        agent.publish(1, status_document(3, messages))
        driver.wait_for(lambda s: "System extension" not in s.get("row", ""), "extension row gone once loaded")
        time.sleep(0.5)
        check(driver.ask("shot " + os.path.join(SHOTS, "status-connected.png")) == "ok", "status page screenshot")

        driver.ask("page 1")
        state = driver.wait_for(lambda s: s["log"].startswith("12-16-2025"), "support page shows the logs")
        check(state["log"] == "12-16-2025|(UTC+1:00)|[09:00:00]: Agent started|[09:00:05]: Tunnel connected|"
              "(UTC-3:30)|[09:30:00]: Time zone changed|||12-17-2025|(UTC-3:30)|[08:00:00]: Second day|||",
              "log view: " + state["log"])
        time.sleep(0.3)
        check(driver.ask("shot " + os.path.join(SHOTS, "status-support.png")) == "ok", "support page screenshot")
        driver.ask("page 2")
        time.sleep(0.3)
        check(driver.ask("shot " + os.path.join(SHOTS, "status-about.png")) == "ok", "about page screenshot")
        driver.ask("page 0")

        for cs, text, colour in [(11, "Unable to connect to Veyr; internet access is permitted", "rgba(255,110,0,1.00)"),
                                 (6, "Disabled by administrator until Friday 18:00", "rgba(189,189,189,1.00)"),
                                 (16, "Waiting for User Authentication", "rgba(255,110,0,1.00)")]:
            state = driver.wait_for(lambda s: s["status"] == text, "status %d text" % cs,
                                    poke=lambda: agent.publish(1, status_document(cs, [])))
            check(state["statusColour"] == colour, "status %d colour %s" % (cs, state["statusColour"]))
        time.sleep(0.3)
        driver.ask("shot " + os.path.join(SHOTS, "status-authenticating.png"))

        driver.ask("reasons")
        sheet = driver.ask("sheet")
        check("submit=disabled" in sheet and "detailShown=0" in sheet, "sheet starts with nothing chosen")
        driver.ask("choose 1")
        check("detailShown=1" in driver.ask("sheet"), "marked reason shows the detail field")
        detail = "Testing from home " + "\U0001F600" * 30 + "e\u0301" * 30
        driver.ask("type " + detail)
        sheet = dict(line.split("=", 1) for line in driver.ask("sheet").splitlines())
        kept = "Testing from home " + "\U0001F600" * 30 + "e\u0301" * 16
        check(sheet["detail"] == kept, "detail cut to 64 characters")
        check(sheet["submit"] == "enabled", "submit enabled with a detail")
        time.sleep(0.3)
        check(driver.ask("shot " + os.path.join(SHOTS, "disable-reasons.png")) == "ok", "sheet screenshot")
        driver.ask("press Submit")
        deadline = time.monotonic() + 10
        wanted = ("Other - " + kept).encode()
        while time.monotonic() < deadline and not any(wanted in c for cmd in agent.commands for c in cmd):
            time.sleep(0.2)
        check(any(wanted in c for cmd in agent.commands for c in cmd), "disable command carries the composed reason")
        sheet = driver.ask("sheet")
        check("selected=-1" in sheet and "visible=0" in sheet, "sheet reset and closed after submit")

        agent.stop()
        agent = None
        driver.wait_for(lambda s: s["reconnect"] == "Reconnect disabled" and s["reconnectTooltip"] == "",
                        "agent gone: reconnect disabled without tooltip", seconds=20)
        driver.ask("quit")
        driver.process.wait(15)
    finally:
        if driver and driver.process.poll() is None:
            driver.process.kill()
            driver.process.wait()
        if agent:
            agent.stop()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(run, ignore_errors=True)
        shutil.rmtree(data, ignore_errors=True)
    return outcome("all passed; screenshots in " + SHOTS)


if __name__ == "__main__":
    sys.exit(main())
