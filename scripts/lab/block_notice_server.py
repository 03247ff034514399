#!/usr/bin/python3
"""The lab cloud's block-notification service and block page.

A TLS websocket server takes the agents' notice channels (one per tunnel); a plain HTTP server answers
every request the cloud refuses with a block page and sends each connected agent a block notice (type 1),
after a message of another type that the agents ignore. Log lines (stdout):
  LISTENING <ws-port> <page-port>
  CONNECTED device=<id> user=<base64 user> agent=<type>
  CLOSED user=<base64 user>
  BLOCKED <host><path> notified=<count>
"""
import argparse
import asyncio
import json
import ssl

import websockets

channels = set()
notice_count = 0


def log(line):
    print(line, flush=True)


async def channel(ws, path=None):
    headers = ws.request_headers
    user = headers.get("x-orvl-authenticated-user", "")
    log("CONNECTED device=%s user=%s agent=%s" % (headers.get("x-orvl-device-id", ""), user,
                                                    headers.get("x-orvl-agent-type", "")))
    channels.add(ws)
    try:
        await ws.wait_closed()
    finally:
        channels.discard(ws)
        log("CLOSED user=%s" % user)


async def notify(host, path):
    global notice_count
    notice_count += 1
    other = json.dumps({"type": 2, "id": "lab-%d-status" % notice_count})
    notice = json.dumps({"type": 1, "id": "lab-%d" % notice_count, "title": "Page blocked",
                         "message": "Your organisation blocks %s%s" % (host, path),
                         "url": "https://pod.lab.test/blocked?host=%s" % host})
    sent = 0
    for ws in list(channels):
        try:
            await ws.send(other)
            await ws.send(notice)
            sent += 1
        except websockets.ConnectionClosed:
            pass
    return sent


async def block_page(reader, writer):
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
    except (asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        writer.close()
        return
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    path = parts[1] if len(parts) > 1 else "/"
    host = ""
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "host":
            host = value.strip()
    sent = await notify(host, path)
    log("BLOCKED %s%s notified=%d" % (host, path, sent))
    body = b"Blocked by the cloud\n"
    writer.write(b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                 b"Connection: close\r\n\r\n%s" % (len(body), body))
    await writer.drain()
    writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--ws-port", type=int, required=True)
    parser.add_argument("--page-port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    await websockets.serve(channel, args.listen, args.ws_port, ssl=context)
    await asyncio.start_server(block_page, args.listen, args.page_port)
    log("LISTENING %d %d" % (args.ws_port, args.page_port))
    await asyncio.Future()


asyncio.run(main())
