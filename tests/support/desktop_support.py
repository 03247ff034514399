"""What the desktop tests share: an Xvfb display, private D-Bus buses, the python3-dbusmock stand-ins
of a desktop session (a StatusNotifierWatcher, a notification daemon, systemd's manager), the status
application's tray item as a panel sees it, its windows as it describes them, the screen, and the
pyzmq fake agent.

A plain module: it reads no arguments and starts nothing on import.
"""
import json
import os
import signal
import subprocess
import threading
import time

import dbus

PY = "/usr/bin/python3"
DATA = "Library/Application Support/Orvalle Veyr Agent"
ITEM_PATH = "/org/ayatana/NotificationItem/veyra_status"
UNIT = "veyra-sysext.service"

# The stand-ins' command lines (python3-dbusmock).
SYSTEMD_MOCK = [PY, "-m", "dbusmock", "--template", "systemd"]
NOTIFICATION_MOCK = [PY, "-m", "dbusmock", "--template", "notification_daemon"]
WATCHER_MOCK = [PY, "-m", "dbusmock", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                "org.kde.StatusNotifierWatcher"]


def wait_for(predicate, limit=10.0, step=0.1):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def start_display(base, stride, extra=()):
    """An Xvfb server (800x600) on a free display number from base + (pid + attempt * stride) % 300;
    returns the process and the display name."""
    for attempt in range(20):
        number = base + (os.getpid() + attempt * stride) % 300
        if os.path.exists("/tmp/.X11-unix/X%d" % number):
            continue
        proc = subprocess.Popen(["Xvfb", ":%d" % number, "-screen", "0", "800x600x24", "-nolisten", "tcp"]
                                + list(extra), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if wait_for(lambda: os.path.exists("/tmp/.X11-unix/X%d" % number) or proc.poll() is not None, 5) \
                and proc.poll() is None:
            return proc, ":%d" % number
        proc.kill()
        proc.wait()
    raise RuntimeError("no X display could be started")


def start_bus():
    """A private bus (a session bus configuration, a socket under /tmp); returns the process and its address."""
    proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:tmpdir=/tmp"],
                            stdout=subprocess.PIPE, text=True)
    return proc, proc.stdout.readline().strip()


def stop_processes(procs):
    """Terminates the processes still running, the last started first (killed after five seconds)."""
    for proc in reversed(procs):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def services_up(session, system, system_names=("org.freedesktop.systemd1",)):
    """Waits for the watcher and the notification daemon on the session bus and the named services on
    the system bus."""
    return wait_for(lambda: session.name_has_owner("org.kde.StatusNotifierWatcher")
                    and session.name_has_owner("org.freedesktop.Notifications")
                    and all(system.name_has_owner(name) for name in system_names))


def mock(bus, name, path):
    return dbus.Interface(bus.get_object(name, path), "org.freedesktop.DBus.Mock")


def set_up_watcher(session):
    """Gives the StatusNotifierWatcher stand-in the watcher's methods and properties (a host registered)."""
    watcher = mock(session, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
    watcher.AddMethod("", "RegisterStatusNotifierItem", "s", "", "")
    watcher.AddMethod("", "RegisterStatusNotifierHost", "s", "", "")
    watcher.AddProperty("", "IsStatusNotifierHostRegistered", True)
    watcher.AddProperty("", "ProtocolVersion", dbus.Int32(0))
    watcher.AddProperty("", "RegisteredStatusNotifierItems", dbus.Array([], signature="s"))
    return watcher


def systemd_manager(system, load_unit=True):
    """systemd's manager stand-in with Subscribe and, with load_unit, LoadUnit for the agent's unit."""
    systemd = mock(system, "org.freedesktop.systemd1", "/org/freedesktop/systemd1")
    systemd.AddMethod("org.freedesktop.systemd1.Manager", "Subscribe", "", "", "")
    if load_unit:
        systemd.AddMethod("org.freedesktop.systemd1.Manager", "LoadUnit", "s", "o",
                          "ret = dbus.ObjectPath('/org/freedesktop/systemd1/unit/veyra_sysext_service')")
    return systemd


def item_name(bus, pid):
    """The bus name of the tray item that process pid put on the bus, or None."""
    daemon = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    for name in daemon.ListNames(dbus_interface="org.freedesktop.DBus"):
        if not name.startswith(":"):
            continue
        try:
            if daemon.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus") != pid:
                continue
            if bus.get_object(name, ITEM_PATH).GetAll("org.kde.StatusNotifierItem",
                                                      dbus_interface="org.freedesktop.DBus.Properties"):
                return str(name)
        except dbus.DBusException:
            continue
    return None


def item(bus, name):
    """The tray item's icon name, its menu's top-level items and the menu object."""
    props = bus.get_object(name, ITEM_PATH).GetAll("org.kde.StatusNotifierItem",
                                                   dbus_interface="org.freedesktop.DBus.Properties")
    menu = bus.get_object(name, props["Menu"])
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
    items = [{"id": int(cid), "label": str(cprops.get("label", "")).replace("_", ""),
              "visible": bool(cprops.get("visible", True)), "enabled": bool(cprops.get("enabled", True)),
              "separator": cprops.get("type") == "separator"} for cid, cprops, _ in layout[2]]
    return str(props["IconName"]), items, menu


def shown(items):
    """The labels of the visible menu items that are not separators."""
    return [i["label"] for i in items if i["visible"] and not i["separator"]]


def click(menu, item_id):
    menu.Event(item_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
               dbus_interface="com.canonical.dbusmenu")


class FakeAgent:
    """The pyzmq fake agent (fake_agent.py) serving the run directory; its events read on a thread."""

    def __init__(self, program, run):
        self.proc = subprocess.Popen([PY, program, run], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.events = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        self.ready = bool(wait_for(lambda: self.seen("ready")))

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.events.append(json.loads(line))

    def seen(self, ev):
        with self.lock:
            return [e for e in self.events if e["ev"] == ev]

    def publish(self, *parts):
        self.proc.stdin.write(json.dumps({"op": "publish", "parts": list(parts)}) + "\n")
        self.proc.stdin.flush()

    def stop(self):
        try:
            self.proc.stdin.write(json.dumps({"op": "quit"}) + "\n")
            self.proc.stdin.flush()
            self.proc.wait(5)
        except Exception:
            self.proc.kill()
            self.proc.wait()


def save_screen(env, path):
    """Saves the whole screen of env's DISPLAY as PNG (a child process opens the display)."""
    code = ("import gi, sys\ngi.require_version('Gdk', '3.0')\nfrom gi.repository import Gdk\n"
            "root = Gdk.get_default_root_window()\n"
            "Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(sys.argv[1], 'png', [], [])\n")
    subprocess.run([PY, "-c", code, path], env=env, check=True, timeout=30)
    return os.path.getsize(path)


def pixel(path, x, y):
    """The (red, green, blue) of one pixel of a PNG file."""
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    image = GdkPixbuf.Pixbuf.new_from_file(path)
    at = y * image.get_rowstride() + x * image.get_n_channels()
    return tuple(image.get_pixels()[at:at + 3])


def describe_windows(pid, runtime_dir, limit=10):
    """What veyra-status (process pid, as its user) shows in its windows: it writes the description to
    its runtime directory on SIGUSR2. Returns the "name=value" lines as a dict, the status window's
    rows ("row=" lines) under "rows"; None when nothing came within limit seconds."""
    path = os.path.join(runtime_dir, "veyra-status-windows.txt")
    if os.path.exists(path):
        os.unlink(path)
    os.kill(pid, signal.SIGUSR2)
    if not wait_for(lambda: os.path.exists(path), limit, 0.05):
        return None
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    state = dict(line.split("=", 1) for line in lines if "=" in line and not line.startswith("row="))
    state["rows"] = [line[4:] for line in lines if line.startswith("row=")]
    return state


def click_place(env, place):
    """A click of the pointer (xdotool, on env's DISPLAY) in the middle of a place "x,y,width,height"."""
    x, y, width, height = map(int, place.split(","))
    subprocess.run(["xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", "1"], env=env,
                   check=True, timeout=30)
