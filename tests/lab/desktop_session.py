#!/usr/bin/python3
"""A desktop user's session in the lab's client namespace, run as that (unprivileged) user.

  start <dir> <program> [icons]   a private session bus with a StatusNotifierWatcher stand-in and a
                                  notification daemon (python3-dbusmock), dbus-monitor watching the
                                  notifications (log: <dir>/notifications.log), a private bus standing
                                  for the system bus with systemd's manager (python3-dbusmock, the
                                  agent's unit known), then the status application <program> on the
                                  X display $DISPLAY (made by the caller). Returns once the
                                  application's tray item is on the bus; <dir>/session.json holds the
                                  buses and the processes.
  item <dir>                      prints the tray item as JSON: {"icon": name, "shown": [labels of
                                  the visible menu items], "items": [...]}
  click <dir> <label>             clicks the visible menu item with that label
  shot <dir> <png> <tray host>    draws the tray item and its menu on the display, saves the screen
  notes <dir>                     prints the notifications shown so far as JSON [[title, body, actions]]
  stop <dir>                      ends everything that start made

<dir> belongs to the user; the environment gives VEYRA_ROOT and DISPLAY.
"""
import json
import os
import signal
import subprocess
import sys

import dbus

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop_support import ITEM_PATH, item_name, wait_for  # noqa: E402

PY = "/usr/bin/python3"


def load(directory):
    with open(os.path.join(directory, "session.json"), encoding="utf-8") as f:
        return json.load(f)


def environment(directory, session=None):
    env = dict(os.environ, HOME=os.path.join(directory, "home"), XDG_RUNTIME_DIR=os.path.join(directory, "xdg"),
               NO_AT_BRIDGE="1", GDK_BACKEND="x11", GSETTINGS_BACKEND="memory")
    if session:
        env["DBUS_SESSION_BUS_ADDRESS"] = session["session_bus"]
        env["DBUS_SYSTEM_BUS_ADDRESS"] = session["system_bus"]
    return env


def spawn(directory, name, argv, env, stdout=None):
    log = open(os.path.join(directory, name + ".log"), "ab")
    return subprocess.Popen(argv, env=env, stdout=stdout or log, stderr=log, stdin=subprocess.DEVNULL,
                            start_new_session=True)


def describe_stuck(directory, pid):
    """Writes where each thread of a process that never got ready waits (<dir>/veyra-status-stuck.txt):
    its state, kernel wait and system call, then the threads' stacks where gdb is there."""
    lines = []
    task_dir = "/proc/%d/task" % pid
    try:
        tasks = sorted(os.listdir(task_dir), key=int)
    except OSError as error:
        tasks = []
        lines.append("no threads to read: %s" % error)
    for tid in tasks:
        fields = {}
        for name in ("comm", "wchan", "syscall"):
            try:
                with open(os.path.join(task_dir, tid, name), encoding="utf-8", errors="replace") as f:
                    fields[name] = f.read().strip()
            except OSError as error:
                fields[name] = "(%s)" % error.strerror
        state = ""
        try:
            with open(os.path.join(task_dir, tid, "status"), encoding="utf-8") as f:
                state = next((line.split(":", 1)[1].strip() for line in f if line.startswith("State:")), "")
        except OSError:
            pass
        lines.append("thread %s %s: state %s, wchan %s, syscall %s" % (tid, fields["comm"], state, fields["wchan"],
                                                                     fields["syscall"]))
    if os.access("/usr/bin/gdb", os.X_OK):
        try:
            stacks = subprocess.run(["/usr/bin/gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt 40"],
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=30, check=False)
            lines.append(stacks.stdout.decode(errors="replace"))
            lines.append(stacks.stderr.decode(errors="replace"))
        except (OSError, subprocess.TimeoutExpired) as error:
            lines.append("gdb: %s" % error)
    else:
        lines.append("no gdb here: no stacks")
    with open(os.path.join(directory, "veyra-status-stuck.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def start_bus(directory, name, env):
    socket_dir = os.path.join(directory, name)
    os.makedirs(socket_dir, mode=0o700, exist_ok=True)
    proc = spawn(directory, name, ["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                   "--address=unix:dir=" + socket_dir], env, stdout=subprocess.PIPE)
    return proc, proc.stdout.readline().decode().strip()


def start(directory, program, icons):
    for sub in ("home", "xdg"):
        os.makedirs(os.path.join(directory, sub), mode=0o700, exist_ok=True)
    env = environment(directory)
    procs = []
    session_proc, session_bus = start_bus(directory, "session-bus", env)
    system_proc, system_bus = start_bus(directory, "system-bus", env)
    procs += [session_proc.pid, system_proc.pid]
    session = {"session_bus": session_bus, "system_bus": system_bus}
    env = environment(directory, session)
    procs.append(spawn(directory, "systemd-mock", [PY, "-m", "dbusmock", "--template", "systemd"],
                       dict(env, DBUS_SESSION_BUS_ADDRESS=system_bus)).pid)
    procs.append(spawn(directory, "notification-daemon", [PY, "-m", "dbusmock", "--template", "notification_daemon"],
                       env).pid)
    procs.append(spawn(directory, "tray-watcher", [PY, "-m", "dbusmock", "org.kde.StatusNotifierWatcher",
                                                   "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"], env).pid)
    bus = dbus.bus.BusConnection(session_bus)
    system = dbus.bus.BusConnection(system_bus)
    if not wait_for(lambda: bus.name_has_owner("org.kde.StatusNotifierWatcher")
                    and bus.name_has_owner("org.freedesktop.Notifications")
                    and system.name_has_owner("org.freedesktop.systemd1")):
        raise SystemExit("desktop: the session's services did not come up")
    watcher = dbus.Interface(bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                             "org.freedesktop.DBus.Mock")
    watcher.AddMethod("", "RegisterStatusNotifierItem", "s", "", "")
    watcher.AddMethod("", "RegisterStatusNotifierHost", "s", "", "")
    watcher.AddProperty("", "IsStatusNotifierHostRegistered", True)
    watcher.AddProperty("", "ProtocolVersion", dbus.Int32(0))
    watcher.AddProperty("", "RegisteredStatusNotifierItems", dbus.Array([], signature="s"))
    # systemd knows the agent's unit: the application's start request is answered (the lab runs the
    # agent itself, from the installed unit's command line).
    systemd = dbus.Interface(system.get_object("org.freedesktop.systemd1", "/org/freedesktop/systemd1"),
                             "org.freedesktop.DBus.Mock")
    systemd.AddMethod("org.freedesktop.systemd1.Manager", "Subscribe", "", "", "")
    systemd.AddMethod("org.freedesktop.systemd1.Manager", "LoadUnit", "s", "o",
                      "ret = dbus.ObjectPath('/org/freedesktop/systemd1/unit/veyra_sysext_service')")
    systemd.AddMockUnit("veyra-sysext.service")
    procs.append(spawn(directory, "dbus-monitor", ["dbus-monitor", "--address", session_bus,
                                                   "interface='org.freedesktop.Notifications',member='Notify'"],
                       env, stdout=open(os.path.join(directory, "notifications.log"), "ab")).pid)
    app_env = dict(env)
    if icons:
        app_env["VEYRA_STATUS_ICONS"] = icons
    app = spawn(directory, "veyra-status", [program], app_env)
    procs.append(app.pid)
    session.update({"procs": procs, "app": app.pid})
    with open(os.path.join(directory, "session.json"), "w", encoding="utf-8") as f:
        json.dump(session, f)
    name = wait_for(lambda: app.poll() is None and item_name(bus, app.pid), limit=20)
    if not name:
        if app.poll() is None:
            describe_stuck(directory, app.pid)
        raise SystemExit("desktop: the status application's tray item never came (exit %s)" % app.poll())
    session["item"] = name
    with open(os.path.join(directory, "session.json"), "w", encoding="utf-8") as f:
        json.dump(session, f)
    print(json.dumps({"app": app.pid, "item": name}))


def layout(directory):
    session = load(directory)
    bus = dbus.bus.BusConnection(session["session_bus"])
    props = bus.get_object(session["item"], ITEM_PATH).GetAll("org.kde.StatusNotifierItem",
                                                              dbus_interface="org.freedesktop.DBus.Properties")
    menu = bus.get_object(session["item"], props["Menu"])
    _, tree = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
    items = []
    for cid, cprops, _ in tree[2]:
        items.append({"id": int(cid), "label": str(cprops.get("label", "")).replace("_", ""),
                      "visible": bool(cprops.get("visible", True)), "enabled": bool(cprops.get("enabled", True)),
                      "separator": cprops.get("type") == "separator"})
    return str(props["IconName"]), items, menu


def item(directory):
    icon, items, _ = layout(directory)
    shown = [i["label"] for i in items if i["visible"] and not i["separator"]]
    print(json.dumps({"icon": icon, "shown": shown, "items": items}))


def click(directory, label):
    _, items, menu = layout(directory)
    for i in items:
        if i["label"] == label and i["visible"] and not i["separator"]:
            menu.Event(i["id"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                       dbus_interface="com.canonical.dbusmenu")
            return
    raise SystemExit("desktop: no visible menu item %r" % label)


def shot(directory, png, tray_host):
    session = load(directory)
    subprocess.run([PY, tray_host, session["item"], png], env=environment(directory, session), check=True, timeout=30)


def notes(directory):
    session = load(directory)
    bus = dbus.bus.BusConnection(session["session_bus"])
    daemon = dbus.Interface(bus.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications"),
                            "org.freedesktop.DBus.Mock")
    shown = [[str(c[2][3]), str(c[2][4]), [str(a) for a in c[2][5]]] for c in daemon.GetCalls() if c[1] == "Notify"]
    print(json.dumps(shown))


def stop(directory):
    try:
        session = load(directory)
    except OSError:
        return
    for pid in reversed(session.get("procs", [])):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    for pid in session.get("procs", []):
        if not wait_for(lambda: not os.path.exists("/proc/%d" % pid) or is_zombie(pid), limit=5):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def is_zombie(pid):
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def main():
    command, directory = sys.argv[1], sys.argv[2]
    if command == "start":
        start(directory, sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else "")
    elif command == "item":
        item(directory)
    elif command == "click":
        click(directory, sys.argv[3])
    elif command == "shot":
        shot(directory, sys.argv[3], sys.argv[4])
    elif command == "notes":
        notes(directory)
    elif command == "stop":
        stop(directory)
    else:
        raise SystemExit("usage: desktop_session.py start|item|click|shot|notes|stop <dir> ...")


if __name__ == "__main__":
    main()
