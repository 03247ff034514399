#!/usr/bin/python3
"""Test server of the speed-test tool: test files at a known rate, the pod check and the bypass
request of the pod-information host, and the service's refusals.

  GET  /speedfiles?dlCount=N   N times --unit bytes at --rate bytes per second; with --largest, a
                               file above that many bytes sends its head and then nothing, so that
                               the tool's size search ends there however busy the machine is
  GET  /bytes/N                N bytes at --rate
  GET  /fail-on/K/N            the K-th request to this path answers 403 "token expired", others N bytes
  GET  /status/S?body=TEXT     status S with the body TEXT
  GET  /hang                   never answers
  GET  /api/v1/                the pod check: "protected" unless the bypass is on (X-Veyr-Pod-Key checked);
                               with --bypassed-pod-body, while the bypass is on, that body ("EMPTY":
                               none, "HANG": no answer at all)
  HEAD /api/v1/check_auth      X-Bypass-VeyrAgent switches the bypass on ("true") or off
With --token, the test files need X-Veyr-Speedtest-Token: 403 "No token" without it, 403
"invalid signature" with another. Every request is logged on standard output as one line
"REQ <method> <path> token=<yes|no|bad> bypass=<header value> via=<proxy|->"."""
import argparse, http.server, json, socketserver, sys, threading, time, urllib.parse

parser = argparse.ArgumentParser()
parser.add_argument("--host", default="127.0.0.1")
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--rate", type=float, default=0)
parser.add_argument("--unit", type=int, default=1048576)
parser.add_argument("--largest", type=int, default=0)
parser.add_argument("--token", default="")
parser.add_argument("--pod-key", default="")
parser.add_argument("--region", default="")
parser.add_argument("--pod", default="pod-7")
parser.add_argument("--pod-body", default="")
parser.add_argument("--bypassed-pod-body", default="")
args = parser.parse_args()

state = {"bypass": False, "counts": {}}
lock = threading.Lock()
CHUNK = b"\0" * 65536


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *a):
        pass

    def log_request_line(self):
        token = self.headers.get("X-Veyr-Speedtest-Token")
        mark = "no" if token is None else ("yes" if token == args.token else "bad")
        print("REQ %s %s token=%s bypass=%s via=%s" % (self.command, self.path, mark,
                                                        self.headers.get("X-Bypass-VeyrAgent", "-"),
                                                        "proxy" if self.headers.get("Via") else "-"), flush=True)

    def answer(self, status, body, content_type="text/plain"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def stream(self, size):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        start = time.monotonic()
        sent = 0
        try:
            while sent < size:
                n = min(len(CHUNK), size - sent)
                self.wfile.write(CHUNK[:n])
                sent += n
                if args.rate > 0:
                    ahead = sent / args.rate - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def token_refusal(self):
        if not args.token:
            return None
        token = self.headers.get("X-Veyr-Speedtest-Token")
        if token is None:
            return "No token provided"
        if token != args.token:
            return "invalid signature"
        return None

    def do_HEAD(self):
        self.log_request_line()
        if self.path == "/api/v1/check_auth":
            with lock:
                state["bypass"] = self.headers.get("X-Bypass-VeyrAgent", "").lower() == "true"
            self.answer(200, "")
        else:
            self.answer(404, "")

    def do_GET(self):
        self.log_request_line()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.strip("/").split("/")
        if url.path == "/api/v1/":
            if args.pod_key and self.headers.get("X-Veyr-Pod-Key") != args.pod_key:
                return self.answer(403, "invalid key")
            with lock:
                bypass = state["bypass"]
            body = args.bypassed_pod_body if bypass and args.bypassed_pod_body else args.pod_body
            if body == "HANG":
                time.sleep(3600)
                return
            if body:
                return self.answer(200, "" if body == "EMPTY" else body)
            doc = {"status": "unprotected" if bypass else "protected",
                   "source_ip": "203.0.113.5" if bypass else "198.51.100.11",
                   "pod": None if bypass else args.pod,
                   "gcp_region": args.region or None}
            return self.answer(200, json.dumps(doc), "application/json")
        if url.path == "/hang":
            time.sleep(3600)
            return
        if parts[0] == "status":
            return self.answer(int(parts[1]), query.get("body", [""])[0])
        refusal = self.token_refusal()
        if refusal and parts[0] in ("speedfiles", "bytes", "fail-on"):
            return self.answer(403, refusal)
        if url.path == "/speedfiles":
            size = int(query["dlCount"][0]) * args.unit
            if args.largest and size > args.largest:
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                self.wfile.flush()
                time.sleep(3600)
                return
            return self.stream(size)
        if parts[0] == "bytes":
            return self.stream(int(parts[1]))
        if parts[0] == "fail-on":
            with lock:
                count = state["counts"].get(url.path, 0) + 1
                state["counts"][url.path] = count
            if count == int(parts[1]):
                return self.answer(403, "Token has expired")
            return self.stream(int(parts[2]))
        self.answer(404, "not here")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server((args.host, args.port), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
