#!/usr/bin/python3
"""A fake agent for the status application's service-control client: a REP socket for the commands
and a PUB socket for the notifications, in a run directory of the test's.

argv: run directory. Control lines on stdin (JSON):
  {"op": "publish", "parts": [...]}        parts as {"s": text}, {"i32": n}, {"i16": n}, {"u8": n}, {"hex": h}
  {"op": "stall", "id": n, "seconds": s}   the next request with that id is answered s seconds late
  {"op": "refuse", "id": n, "code": c}     requests with that id are answered with code c (optionally
                                           "type": t, the error type, and "reason": a text part after it)
  {"op": "no_endpoint"}                    command 1 is answered with code 0 and no endpoint
  {"op": "quit"}
Events on stdout (JSON lines): {"ev": "ready"}, {"ev": "cmd", "t": monotonic, "parts": [hex, ...]},
{"ev": "done"} once each control line has taken effect, {"ev": "sub", "topic": hex} and
{"ev": "unsub", "topic": hex} as a subscription reaches the publishing socket (a notification published
before that is not delivered to that subscriber, so a test waits for the "sub" event, never for a time).
"""
import json
import os
import struct
import sys
import threading
import time

import zmq

RUN = sys.argv[1]
lock = threading.Lock()
stalls = {}
refusals = {}
flags = {"no_endpoint": False, "quit": False}


def emit(event):
    with lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


def encode(part):
    if "s" in part:
        return part["s"].encode()
    if "i32" in part:
        return struct.pack("=i", part["i32"])
    if "i16" in part:
        return struct.pack("=h", part["i16"])
    if "u8" in part:
        return struct.pack("=B", part["u8"])
    return bytes.fromhex(part["hex"])


def serve(context, rep, pub_endpoint):
    poller = zmq.Poller()
    poller.register(rep, zmq.POLLIN)
    while not flags["quit"]:
        if not poller.poll(100):
            continue
        parts = rep.recv_multipart()
        emit({"ev": "cmd", "t": time.monotonic(), "parts": [p.hex() for p in parts]})
        ident = struct.unpack("=i", parts[0])[0] if len(parts[0]) == 4 else None
        with lock:
            delay = stalls.pop(ident, 0)
            refusal = refusals.get(ident, {})
        code = refusal.get("code", 0)
        if delay:
            time.sleep(delay)
        reply = [struct.pack("=H", code), struct.pack("=H", refusal.get("type", 0))]
        if "reason" in refusal:
            reply.append(refusal["reason"].encode())
        if ident == 1 and code == 0 and not flags["no_endpoint"]:
            reply.append(pub_endpoint.encode())
        rep.send_multipart(reply)


def control_lines(pub):
    """The control lines of stdin, one at a time; meanwhile each subscription message that reaches
    the publishing socket is reported."""
    poller = zmq.Poller()
    poller.register(pub, zmq.POLLIN)
    poller.register(sys.stdin.fileno(), zmq.POLLIN)
    pending = b""
    while True:
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            yield line.decode()
        for socket, _ in poller.poll():
            if socket is pub:
                while True:
                    try:
                        message = pub.recv(zmq.NOBLOCK)
                    except zmq.Again:
                        break
                    if message[:1] in (b"\x00", b"\x01"):
                        emit({"ev": "sub" if message[:1] == b"\x01" else "unsub", "topic": message[1:].hex()})
            else:
                data = os.read(sys.stdin.fileno(), 65536)
                if not data:
                    if pending:
                        yield pending.decode()
                    return
                pending += data


def main():
    context = zmq.Context(1)
    rep = context.socket(zmq.REP)
    rep.setsockopt(zmq.LINGER, 0)
    rep.bind("ipc://" + os.path.join(RUN, ".scisub"))
    user_dir = os.path.join(RUN, "users", str(os.geteuid()))
    os.makedirs(user_dir, mode=0o700, exist_ok=True)
    # A name of this agent's own: a client's subscribing socket left from an agent before reconnects by
    # itself to the same path, and its subscriptions would pass for those of the client's new socket.
    pub_endpoint = "ipc://" + os.path.join(user_dir, ".scipub-%d" % os.getpid())
    # XPUB: the subscriptions, every one (also a repeated one), are read and reported.
    pub = context.socket(zmq.XPUB)
    pub.setsockopt(zmq.LINGER, 0)
    pub.setsockopt(zmq.XPUB_VERBOSE, 1)
    pub.bind(pub_endpoint)
    scicmd = os.path.join(RUN, "scicmd")
    with open(scicmd + ".new", "w") as f:
        f.write("ipc://" + os.path.join(RUN, ".scisub"))
    os.chmod(scicmd + ".new", 0o644)
    os.rename(scicmd + ".new", scicmd)
    worker = threading.Thread(target=serve, args=(context, rep, pub_endpoint), daemon=True)
    worker.start()
    emit({"ev": "ready"})
    for line in control_lines(pub):
        control = json.loads(line)
        op = control["op"]
        if op == "publish":
            pub.send_multipart([encode(p) for p in control["parts"]])
        elif op == "stall":
            with lock:
                stalls[control["id"]] = control["seconds"]
        elif op == "refuse":
            with lock:
                refusals[control["id"]] = control
        elif op == "no_endpoint":
            flags["no_endpoint"] = True
        elif op == "quit":
            break
        emit({"ev": "done"})
    flags["quit"] = True
    worker.join()
    try:
        os.unlink(scicmd)
    except OSError:
        pass
    context.destroy(linger=0)


if __name__ == "__main__":
    main()
