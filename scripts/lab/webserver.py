#!/usr/bin/env python3
"""The lab's web server: HTTP and HTTPS on one address. Every answer names the address the request
came from ("client <address>"), and every request is appended to the access log as
"<scheme> <client address> <host> <path>", so that a test sees whether a request came through a
datapod or straight from the client. The speed test's files, /speedfiles?dlCount=N, are N times
256 bytes; a file over 256 KB pauses for 8 s after its first 64 KB, longer than the speed test's time
threshold, so that its search for the largest file that fits the threshold ends there, as it would on a
real link (the files the lab serves at once all fit); &pause=S makes that pause S seconds. /echo-headers (and any path below it) answers with the request's header lines as the server received them."""
import argparse
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from tls_http_server import TlsHttpServer

SPEED_FILE_UNIT = 256
SLOW_SPEED_FILE = 256 * 1024
SLOW_SPEED_FILE_HEAD = 64 * 1024


def make_handler(scheme, log_path, lock):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            client = self.client_address[0]
            host = self.headers.get("Host", "")
            with lock, open(log_path, "a", encoding="utf-8") as log:
                log.write("%s %s %s %s\n" % (scheme, client, host, self.path))
            body = ("client %s\n" % client).encode()
            url = urllib.parse.urlsplit(self.path)
            pause = 8.0
            if url.path == "/speedfiles":
                query = urllib.parse.parse_qs(url.query)
                try:
                    count = int(query.get("dlCount", ["1"])[0])
                except ValueError:
                    count = 1
                try:
                    pause = min(max(float(query.get("pause", ["8"])[0]), 0.0), 600.0)
                except ValueError:
                    pass
                body = b"\0" * (SPEED_FILE_UNIT * max(0, min(count, 65536)))
            elif url.path.startswith("/echo-headers"):
                body = "".join("%s: %s\n" % (name, value) for name, value in self.headers.items()).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if url.path == "/speedfiles" and len(body) > SLOW_SPEED_FILE:
                self.wfile.write(body[:SLOW_SPEED_FILE_HEAD])
                self.wfile.flush()
                time.sleep(pause)
                body = body[SLOW_SPEED_FILE_HEAD:]
            self.wfile.write(body)

    return Handler


class Server(TlsHttpServer):
    # Python's listen backlog (5) overflows when many connections come at once (a test opens 200
    # downloads together): the kernel drops the handshakes beyond it, and each waits out SYN
    # retransmissions, a second each, before the server sees it.
    request_queue_size = 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    # 0: a free port, named in the "HTTP PORT" and "HTTPS PORT" lines.
    parser.add_argument("--http-port", type=int, default=80)
    parser.add_argument("--https-port", type=int, default=443)
    args = parser.parse_args()
    lock = threading.Lock()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    plain = Server((args.listen, args.http_port), make_handler("http", args.log, lock))
    secure = Server((args.listen, args.https_port), make_handler("https", args.log, lock), context)
    threading.Thread(target=secure.serve_forever, daemon=True).start()
    print("HTTP PORT %d" % plain.server_address[1], flush=True)
    print("HTTPS PORT %d" % secure.server_address[1], flush=True)
    print("READY", flush=True)
    plain.serve_forever()


if __name__ == "__main__":
    main()
