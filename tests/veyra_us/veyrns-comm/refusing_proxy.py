#!/usr/bin/python3
"""An HTTP proxy that answers every CONNECT with the given status. Usage: refusing_proxy.py STATUS"""
import socket
import sys

status = sys.argv[1]
reasons = {"403": "Forbidden", "407": "Proxy Authentication Required"}
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(8)
print(server.getsockname()[1], flush=True)
while True:
    conn, _ = server.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    extra = "Proxy-Authenticate: Basic realm=\"proxy\"\r\n" if status == "407" else ""
    conn.sendall(f"HTTP/1.1 {status} {reasons.get(status, 'No')}\r\n{extra}Content-Length: 0\r\n\r\n".encode())
    conn.close()
