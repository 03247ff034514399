#!/usr/bin/env python3
"""An independent reader and writer of the configuration store record, for the tests.

  make PLIST VERSION FIELDS_JSON   writes a record of that version with the given logical bytes
                                   ({"position": byte, ...}) into "droplet", with its "CSHash"
  makeall DIR FIELDS_JSON          the same for versions 1 to 9, as DIR/v1.plist ... DIR/v9.plist
  read PLIST OUT_FILE              prints the logical bytes 0-255 as JSON and writes the raw
                                   2048 record bytes to OUT_FILE (for sha256sum)
"""
import hashlib
import json
import os
import plistlib
import sys


def offset(table, position):
    return 256 * (1 + position % 7) + table[position]


def new_record():
    record = bytearray(os.urandom(2048))
    used = [set() for _ in range(7)]
    for p in range(256):
        while record[p] in used[p % 7]:
            record[p] = os.urandom(1)[0]
        used[p % 7].add(record[p])
    return record


def load(path):
    if os.path.exists(path):
        with open(path, "rb") as f:
            return plistlib.load(f)
    return {}


def save(path, data):
    with open(path, "wb") as f:
        plistlib.dump(data, f, fmt=plistlib.FMT_XML)


def main():
    command, path = sys.argv[1], sys.argv[2]
    data = load(path) if command != "makeall" else {}
    if command == "make":
        record = new_record()
        record[offset(record, 0)] = int(sys.argv[3])
        for position, value in json.loads(sys.argv[4]).items():
            record[offset(record, int(position))] = value
        data["droplet"] = bytes(record)
        data["CSHash"] = hashlib.sha256(record).hexdigest()
        save(path, data)
    elif command == "makeall":
        for version in range(1, 10):
            record = new_record()
            record[offset(record, 0)] = version
            for position, value in json.loads(sys.argv[3]).items():
                record[offset(record, int(position))] = value
            save(os.path.join(path, "v%d.plist" % version),
                 {"droplet": bytes(record), "CSHash": hashlib.sha256(record).hexdigest()})
    elif command == "read":
        record = data["droplet"]
        with open(sys.argv[3], "wb") as f:
            f.write(record)
        print(json.dumps({"logical": [record[offset(record, p)] for p in range(256)],
                          "size": len(record), "CSHash": data.get("CSHash"),
                          "dwip": "dwip" in data, "IDHash": data.get("IDHash"),
                          "keys": sorted(data.keys())}))


if __name__ == "__main__":
    main()
