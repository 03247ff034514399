#!/usr/bin/env python3
"""Prints packets crafted with scapy as "name hex" lines for the provider packet-path tests.
Arguments: the client port and server port of a real loopback connection."""
import sys

from scapy.all import DNS, DNSQR, ICMP, IP, IPv6, IPv6ExtHdrDestOpt, IPv6ExtHdrHopByHop, TCP, UDP, raw

client, server = int(sys.argv[1]), int(sys.argv[2])
packets = {
    "syn4": IP(src="127.0.0.1", dst="127.0.0.1") / TCP(sport=client, dport=server, flags="S", seq=1000),
    "synack4": IP(src="127.0.0.1", dst="127.0.0.1") / TCP(sport=client, dport=server, flags="SA"),
    "ack4": IP(src="127.0.0.1", dst="127.0.0.1") / TCP(sport=client, dport=server, flags="A"),
    "syn_queued4": IP(src="10.4.0.102", dst="93.184.216.34") / TCP(sport=40001, dport=443, flags="S"),
    "dns4": IP(src="10.4.0.102", dst="8.8.8.8") / UDP(sport=5353, dport=53) / DNS(rd=1, qd=DNSQR(qname="example.com")),
    "icmp4": IP(src="10.4.0.102", dst="8.8.8.8") / ICMP(),
    "syn6ext": IPv6(src="::1", dst="::1") / IPv6ExtHdrHopByHop() / IPv6ExtHdrDestOpt()
    / TCP(sport=client, dport=server, flags="S"),
    "proxy4": IP(src="10.4.0.102", dst="10.0.0.9") / TCP(sport=40002, dport=3128, flags="A") / b"GET / HTTP/1.1\r\n\r\n",
    "intercept4": IP(src="10.4.0.102", dst="10.0.0.9") / TCP(sport=40003, dport=8443, flags="A"),
    "dns6ext": IPv6(src="fd00::2", dst="2001:4860:4860::8888") / IPv6ExtHdrDestOpt() / UDP(sport=5353, dport=53)
    / DNS(rd=1, qd=DNSQR(qname="example.com", qtype="AAAA")),
}
for name, packet in packets.items():
    print(name, raw(packet).hex())
