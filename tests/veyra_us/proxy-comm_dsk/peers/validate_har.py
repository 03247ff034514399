#!/usr/bin/python3
"""Checks that a file is an HTTP Archive 1.2 document and that none of the given secrets appears in
it. Prints the number of entries; exits 1 with the reason otherwise."""
import json
import sys

path, secrets = sys.argv[1], sys.argv[2:]
raw = open(path, "rb").read()
for secret in secrets:
    if secret.encode() in raw:
        sys.exit("secret in clear: " + secret)
doc = json.loads(raw.decode("utf-8"))
log = doc["log"]
assert log["version"] == "1.2", log["version"]
assert isinstance(log["creator"]["name"], str) and isinstance(log["creator"]["version"], str)
for entry in log["entries"]:
    for key in ("startedDateTime", "time", "request", "response", "cache", "timings"):
        assert key in entry, key
    request, response = entry["request"], entry["response"]
    for key in ("method", "url", "httpVersion", "cookies", "headers", "queryString", "headersSize", "bodySize"):
        assert key in request, "request." + key
    for key in ("status", "statusText", "httpVersion", "cookies", "headers", "content", "redirectURL",
                "headersSize", "bodySize"):
        assert key in response, "response." + key
    for key in ("send", "wait", "receive"):
        assert isinstance(entry["timings"][key], (int, float)), "timings." + key
    for header in request["headers"] + response["headers"]:
        assert isinstance(header["name"], str) and isinstance(header["value"], str)
print(len(log["entries"]))
