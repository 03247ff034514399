#!/usr/bin/env python3
"""What any local user may send without privileges: three datagrams of UDP (a DNS query), UDP-Lite or
ICMP echo to an address and port, optionally on a socket bound to a device (SO_BINDTODEVICE).

Prints "answered" when an answer came back within the wait, "sent" when none did, and
"refused <errno>" when the system refused to send.
"""
import argparse
import errno
import socket
import sys

IPPROTO_UDPLITE = 136
DNS_QUERY = bytes.fromhex("123401000001000000000000") + b"\x07hostile\x04test\x00\x00\x01\x00\x01"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("protocol", choices=["udp", "udplite", "icmp"])
    parser.add_argument("address")
    parser.add_argument("port", type=int, nargs="?", default=0)
    parser.add_argument("--device")
    parser.add_argument("--wait", type=float, default=1.0)
    args = parser.parse_args()

    family = socket.AF_INET6 if ":" in args.address else socket.AF_INET
    if args.protocol == "udp":
        sock = socket.socket(family, socket.SOCK_DGRAM)
        payload = DNS_QUERY
    elif args.protocol == "udplite":
        sock = socket.socket(family, socket.SOCK_DGRAM, IPPROTO_UDPLITE)
        payload = DNS_QUERY
    else:
        icmp = socket.IPPROTO_ICMP if family == socket.AF_INET else socket.IPPROTO_ICMPV6
        sock = socket.socket(family, socket.SOCK_DGRAM, icmp)
        echo = 8 if family == socket.AF_INET else 128
        payload = bytes([echo, 0, 0, 0, 0, 0, 0, 1]) + b"hostile"
    if args.device:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, args.device.encode())
    try:
        for _ in range(3):
            sock.sendto(payload, (args.address, args.port))
    except OSError as error:
        print("refused", errno.errorcode.get(error.errno, error.errno))
        return 0
    sock.settimeout(args.wait)
    try:
        sock.recv(2048)
        print("answered")
    except OSError:
        print("sent")
    return 0


if __name__ == "__main__":
    sys.exit(main())
