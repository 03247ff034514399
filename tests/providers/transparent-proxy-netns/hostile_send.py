#!/usr/bin/env python3
"""What a local user may send: three datagrams of UDP (a DNS query), UDP-Lite or ICMP echo to an
address and port, optionally on a socket bound to a device (SO_BINDTODEVICE); and, for root, three
packets of any IP protocol over a raw socket (raw, with --ipproto), which begin with the port as the
headers of UDP-Lite, SCTP and DCCP do.

Prints "answered" when an answer came back within the wait, "sent" when none did (raw packets wait
for none), "refused <errno>" when the system refused to send, and "no socket <errno>" when it gave
no socket of the protocol (a kernel without it, or raw sockets without the privilege).
"""
import argparse
import errno
import socket
import struct
import sys

IPPROTO_UDPLITE = 136
DNS_QUERY = bytes.fromhex("123401000001000000000000") + b"\x07hostile\x04test\x00\x00\x01\x00\x01"


def error_name(error):
    return errno.errorcode.get(error.errno, error.errno)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("protocol", choices=["udp", "udplite", "icmp", "raw"])
    parser.add_argument("address")
    parser.add_argument("port", type=int, nargs="?", default=0)
    parser.add_argument("--ipproto", type=int, help="the IP protocol number of the raw packets")
    parser.add_argument("--device")
    parser.add_argument("--wait", type=float, default=1.0)
    args = parser.parse_args()
    if args.protocol == "raw" and args.ipproto is None:
        parser.error("raw needs --ipproto")

    family = socket.AF_INET6 if ":" in args.address else socket.AF_INET
    port = args.port
    try:
        if args.protocol == "udp":
            sock = socket.socket(family, socket.SOCK_DGRAM)
            payload = DNS_QUERY
        elif args.protocol == "udplite":
            sock = socket.socket(family, socket.SOCK_DGRAM, IPPROTO_UDPLITE)
            payload = DNS_QUERY
        elif args.protocol == "raw":
            sock = socket.socket(family, socket.SOCK_RAW, args.ipproto)
            payload = struct.pack("!HH", 40000, args.port) + b"hostile"
            port = 0
        else:
            icmp = socket.IPPROTO_ICMP if family == socket.AF_INET else socket.IPPROTO_ICMPV6
            sock = socket.socket(family, socket.SOCK_DGRAM, icmp)
            echo = 8 if family == socket.AF_INET else 128
            payload = bytes([echo, 0, 0, 0, 0, 0, 0, 1]) + b"hostile"
    except OSError as error:
        print("no socket", error_name(error))
        return 0
    if args.device:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, args.device.encode())
    try:
        for _ in range(3):
            sock.sendto(payload, (args.address, port))
    except OSError as error:
        print("refused", error_name(error))
        return 0
    if args.protocol == "raw":
        print("sent")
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
