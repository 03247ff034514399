#!/usr/bin/env python3
"""A scripted HTTP/1.1 peer on 127.0.0.1 for the transport and courier tests.

Prints "PORT <n>" once listening. The request path picks the answer; every request is counted and
its raw text kept, so "/_requests" returns what the peer has received so far.
"""
import socket
import socketserver
import sys
import threading
import time

received = []
lock = threading.Lock()


def reply(sock, status, headers, body=b"", reason="OK"):
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    sock.sendall(head.encode() + b"\r\n" + body)


class Handler(socketserver.BaseRequestHandler):
    def read_request(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(65536)
            if not chunk:
                return data, b""
            data += chunk
            if data[:1] == b"\x16":
                # A TLS client hello on the plain port: answer in plain HTTP like a real server.
                self.request.sendall(b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n")
                return b"", b""
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(rest) < length:
            chunk = self.request.recv(65536)
            if not chunk:
                break
            rest += chunk
        return head + b"\r\n\r\n", rest

    def handle(self):
        head, body = self.read_request()
        if not head:
            return
        request_line = head.split(b"\r\n")[0].decode(errors="replace")
        parts = request_line.split(" ")
        method, path = parts[0], parts[1] if len(parts) > 1 else "/"
        if path.startswith("http://"):
            path = "/" + path.split("/", 3)[3] if path.count("/") >= 3 else "/"
        if path != "/_requests":
            with lock:
                received.append(head + body)
        s = self.request
        if path == "/_requests":
            with lock:
                text = b"\n----\n".join(received)
            reply(s, 200, [("Content-Length", len(text)), ("Connection", "close")], text)
        elif path.startswith("/hello"):
            reply(s, 200, [("Content-Type", "text/plain"), ("Content-Length", 5), ("X-Peer", "yes"),
                           ("x-peer", "second")], b"hello")
        elif path == "/notfound":
            reply(s, 404, [("Content-Type", "text/plain"), ("X-Reason", "gone"), ("Content-Length", 7)],
                  b"missing", "Not Found")
        elif path == "/chunked":
            s.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"5;ext=1\r\nhello\r\n7\r\n, world\r\n0\r\nTrailer: x\r\n\r\n")
        elif path == "/badchunk":
            s.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n")
        elif path == "/short":
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b")
        elif path == "/close":
            s.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close")
        elif path == "/noheaders":
            s.sendall(b"HTTP/1.0 200 OK\r\n\r\nbare")
        elif path == "/statusonly":
            s.sendall(b"HTTP/1.1 200 OK\r\n")
        elif path == "/early-hints":
            # Interim answers, each in a packet of its own, before the final one.
            s.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            time.sleep(0.05)
            s.sendall(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
            time.sleep(0.05)
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Final: yes\r\n\r\nfinal")
        elif path == "/split-empty":
            # The empty line that ends an empty header block comes in a later packet.
            s.sendall(b"HTTP/1.0 200 OK\r\n")
            time.sleep(0.2)
            s.sendall(b"\r\nlate body")
        elif path == "/nothing":
            pass
        elif path == "/icy":
            s.sendall(b"ICY 200 OK\r\n\r\n")
        elif path == "/bigheaders":
            s.sendall(b"HTTP/1.1 200 OK\r\n" + b"X-Fill: " + b"a" * 200000 + b"\r\n\r\n")
        elif path.startswith("/big"):
            size = int(path[4:] or "1000000")
            reply(s, 200, [("Content-Length", size)], b"b" * size)
        elif path == "/stall":
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial")
            time.sleep(30)
        elif path == "/silent":
            time.sleep(30)
        elif path == "/trickle":
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n")
            for _ in range(40):
                s.sendall(b"t" * 1000)
                time.sleep(0.02)
        elif path == "/redirect-echo":
            reply(s, 302, [("Location", "/echo"), ("Content-Length", 0)], b"", "Found")
        elif path.startswith("/redirect"):
            reply(s, 302, [("Location", "/hello"), ("Content-Length", 0)], b"", "Found")
        elif path.startswith("/files/"):
            name = path[len("/files/"):]
            if "/" in name or name.startswith("."):
                reply(s, 403, [("Content-Length", 0)], b"", "Forbidden")
            else:
                with open(name, "rb") as f:
                    data = f.read()
                reply(s, 200, [("Content-Type", "application/x-ns-proxy-autoconfig"), ("Content-Length", len(data))], data)
        elif path == "/echo":
            reply(s, 200, [("Content-Length", len(head + body)), ("Content-Type", "text/plain")], head + body)
        else:
            reply(s, 500, [("Content-Length", 0)], b"", "Unknown")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None

    def get_request(self):
        sock, address = super().get_request()
        if self.tls:
            # Closed later without the closing alert: a cut TLS stream.
            sock = self.tls.wrap_socket(sock, server_side=True)
        return sock, address


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) >= 4 and sys.argv[1] == "--tls":
        import ssl
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(sys.argv[2], sys.argv[3])
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
