#!/usr/bin/python3
"""Sends ICMP echo requests to the address given and exits 0 at the first reply (raw socket)."""
import os, select, socket, struct, sys, time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


target, attempts = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 5
sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
ident = os.getpid() & 0xFFFF
for seq in range(1, attempts + 1):
    body = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + b"veyr-test-ping"
    body = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
    sock.sendto(body, (target, 0))
    deadline = time.time() + 1
    while time.time() < deadline:
        ready, _, _ = select.select([sock], [], [], max(0, deadline - time.time()))
        if not ready:
            break
        packet, addr = sock.recvfrom(2048)
        ihl = (packet[0] & 15) * 4
        kind, _, _, rid, rseq = struct.unpack_from("!BBHHH", packet, ihl)
        if addr[0] == target and kind == 0 and rid == ident and rseq == seq:
            print("REPLY from %s seq %d" % (target, seq))
            sys.exit(0)
sys.exit(1)
