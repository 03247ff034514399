#!/usr/bin/python3
"""A TLS server standing in for the concentrator: records the server name and the request head of
each connection (one JSON line per connection) and answers with a short HTTP response."""
import argparse
import json
import socket
import ssl
import threading

parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--port-file", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--max-version", default="")
args = parser.parse_args()

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
if args.max_version == "1.1":
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.minimum_version = ssl.TLSVersion.TLSv1
    context.maximum_version = ssl.TLSVersion.TLSv1_1
names = {}


def remember(sslsock, name, _context):
    names[id(sslsock)] = name


context.sni_callback = remember
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
with open(args.port_file + ".tmp", "w") as out:
    out.write(str(listener.getsockname()[1]))
import os
os.rename(args.port_file + ".tmp", args.port_file)
lock = threading.Lock()


def serve(raw):
    record = {"sni": None, "request": "", "error": None}
    try:
        conn = context.wrap_socket(raw, server_side=True)
        record["sni"] = names.get(id(conn))
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        record["request"] = data.decode("latin-1")
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        conn.close()
    except Exception as error:  # the handshake failures are what some tests want
        record["error"] = str(error)
    with lock, open(args.log, "a") as out:
        out.write(json.dumps(record) + "\n")


while True:
    client, _ = listener.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
