#!/usr/bin/python3
"""A status-application-like client of the service-control interface, run as any user.

Reads a JSON plan on stdin and prints a JSON result: the publish endpoint, the replies to the plan's
requests and the notifications received. Parts are given as {"i32": n}, {"u8": n}, {"s": text} or
{"hex": bytes}. Each notification is [key, type, [parts as hex], [parts decoded]]: a part that is a
JSON document (the status document of type 1, the settings of type 2, ...) is shown as that document,
so the status reads "cs":3 when the agent is connected; any other part is null.
"""
import json
import os
import struct
import sys
import time

import zmq

TIMEOUT_MS = 1000
MAX_NOTIFICATION_PART = 1048576


def encode(part):
    if "i32" in part:
        return struct.pack("=i", part["i32"])
    if "u8" in part:
        return struct.pack("=B", part["u8"])
    if "s" in part:
        return part["s"].encode()
    return bytes.fromhex(part["hex"])


def decoded(part):
    """The JSON document a notification part carries, or None."""
    try:
        document = json.loads(part.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return document if isinstance(document, (dict, list)) else None


def request_socket(context, endpoint):
    sock = context.socket(zmq.REQ)
    for option, value in ((zmq.LINGER, 0), (zmq.SNDTIMEO, TIMEOUT_MS), (zmq.RCVTIMEO, TIMEOUT_MS),
                          (zmq.MAXMSGSIZE, 4096)):
        sock.setsockopt(option, value)
    sock.connect(endpoint)
    return sock


def ask(context, state, parts):
    """One request; the reply as [code, type, [further parts as text]], or None without one."""
    try:
        state["req"].send_multipart(parts)
        reply = state["req"].recv_multipart()
    except zmq.ZMQError:
        # A request socket that got no reply takes no further request: make a new one.
        state["req"].close()
        state["req"] = request_socket(context, state["endpoint"])
        return None
    code = struct.unpack("=H", reply[0])[0]
    kind = struct.unpack("=H", reply[1])[0]
    return [code, kind, [p.decode(errors="replace") for p in reply[2:]]]


def main():
    plan = json.load(sys.stdin)
    # The user's own connection file where the agent has made one, else the shared one.
    own = os.path.join(os.path.dirname(plan["scicmd"]), "users", str(os.geteuid()), "scicmd")
    path = own if not plan.get("shared") and os.path.exists(own) else plan["scicmd"]
    with open(path) as f:
        endpoint = f.read().split()[0]
    context = zmq.Context(1)
    state = {"endpoint": endpoint, "req": request_socket(context, endpoint)}
    result = {"reply_endpoint": endpoint, "replies": [], "notes": []}
    # The connection sequence: command 1, subscribe, then 2000.
    first = ask(context, state, [struct.pack("=i", 1)])
    result["publish"] = first
    sub = None
    if first and first[0] == 0:
        pub = plan.get("publish_override") or first[2][0]
        result["publish_endpoint"] = first[2][0]
        sub = context.socket(zmq.SUB)
        sub.setsockopt(zmq.MAXMSGSIZE, MAX_NOTIFICATION_PART)
        sub.setsockopt(zmq.LINGER, 0)
        sub.connect(pub)
        for prefix in plan.get("subscribe", []):
            sub.setsockopt(zmq.SUBSCRIBE, prefix.encode())
        time.sleep(0.3)
    if plan.get("login"):
        result["login"] = ask(context, state, [struct.pack("=i", 2000), plan["login"].encode(), b"local"])
    for parts in plan.get("requests", []):
        result["replies"].append(ask(context, state, [encode(p) for p in parts]))
    deadline = time.monotonic() + plan.get("listen", 0)
    if sub is not None:
        while time.monotonic() < deadline:
            if sub.poll(100):
                frames = sub.recv_multipart()
                result["notes"].append([frames[0].decode(errors="replace"),
                                        struct.unpack("=i", frames[1])[0] if len(frames[1]) == 4 else None,
                                        [f.hex() for f in frames[2:]],
                                        [decoded(f) for f in frames[2:]]])
    json.dump(result, sys.stdout, separators=(",", ":"))
    context.destroy(linger=0)


if __name__ == "__main__":
    main()
