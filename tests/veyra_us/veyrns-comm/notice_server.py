#!/usr/bin/python3
"""A TLS websocket notice server for the block-notification client tests.

Usage: notice_server.py CERT KEY HEADERS_FILE PLAN MESSAGES_FILE
PLAN is a comma-separated list, one entry per handshake (the last repeats):
  ok     - accept, send the messages, keep the connection open
  close  - accept, send the messages, close after 300 ms
  refuse - answer the handshake with HTTP 403
  stall  - never answer the handshake
Prints the listening port on its first line; appends each handshake's headers as one JSON line.
"""
import asyncio
import http
import json
import ssl
import sys

import websockets
import websockets.server

cert, key, headers_file, plan_text, messages_file = sys.argv[1:6]
plan = plan_text.split(",")
with open(messages_file) as f:
    messages = [line.rstrip("\n") for line in f if line.strip()]
count = 0


def next_step():
    global count
    step = plan[min(count, len(plan) - 1)]
    count += 1
    return step


async def process_request(path, request_headers):
    step = next_step()
    with open(headers_file, "a") as f:
        f.write(json.dumps({k.lower(): v for k, v in request_headers.raw_items()}) + "\n")
    if step == "refuse":
        return http.HTTPStatus.FORBIDDEN, [], b"refused\n"
    if step == "stall":
        await asyncio.sleep(3600)
    request_headers["x-test-step"] = step
    return None


async def handler(ws, path=None):
    step = ws.request_headers.get("x-test-step", "ok")
    for m in messages:
        await ws.send(m)
    if step == "close":
        await asyncio.sleep(0.3)
        await ws.close()
        return
    await ws.wait_closed()


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = await websockets.serve(handler, "127.0.0.1", 0, ssl=context, process_request=process_request)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()


asyncio.run(main())
