#!/usr/bin/env python3
"""Captive-portal probe peer for tests: serves /hotspot-detect.html on 127.0.0.1 (ephemeral port,
printed on stdout). The answer follows the first word of the mode file given as the argument:
ok (the expected page), other (another page, status 200), redirect (302 to a portal), 404, 500,
silent (accepts and never answers). Each request is counted in <mode file>.count."""
import http.server
import sys
import time

MODE_FILE = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(MODE_FILE + ".count", "a") as count:
            count.write(self.path + "\n")
        with open(MODE_FILE) as f:
            mode = f.read().split()[0]
        if mode == "silent":
            time.sleep(30)
            return
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "http://portal.example/login")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status = int(mode) if mode.isdigit() else 200
        body = b"<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>"
        if mode == "other":
            body = b"<html><body>Please sign in to the hotel network</body></html>"
        self.send_response(status)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
