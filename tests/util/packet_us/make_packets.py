# Builds the reference packets of the packet-header tests with scapy, which computes every
# checksum itself. Prints one line per packet: name, then the bytes in hexadecimal.
import sys
from scapy.all import IP, IPv6, TCP, UDP, Raw, IPv6ExtHdrHopByHop, IPv6ExtHdrDestOpt, IPOption_NOP

V4_SRC, V4_DST = "10.0.0.1", "93.184.216.34"
V6_SRC, V6_DST = "2001:db8::1", "2001:db8:ffff::2"
TCP_ARGS = dict(sport=12345, dport=443, seq=1000, ack=2000, flags="PA", window=8192, urgptr=7)
SACK_OPTS = [("NOP", None), ("NOP", None), ("SAck", (100, 200))]


def zero_sum_payload(ip_layer, transport):
    """A two-byte payload that makes the transport checksum compute to 0 (0xFFFF after the complement
    rule for UDP)."""
    probe = ip_layer / transport / Raw(b"\x00\x00")
    built = probe.__class__(bytes(probe))
    layer = built[transport.__class__]
    checksum = layer.chksum
    return ip_layer / transport / Raw(checksum.to_bytes(2, "big"))


packets = {
    "v4tcp": IP(src=V4_SRC, dst=V4_DST, id=0x1234) / TCP(options=SACK_OPTS, **TCP_ARGS) / Raw(b"hello world!!"),
    "v4udp": IP(src=V4_SRC, dst=V4_DST, id=0x4321) / UDP(sport=5353, dport=53) / Raw(b"odd-length-payload"),
    "v4ipopts": IP(src=V4_SRC, dst=V4_DST, options=[IPOption_NOP()] * 4) / TCP(**TCP_ARGS) / Raw(b"x"),
    "v6tcp": IPv6(src=V6_SRC, dst=V6_DST) / TCP(options=SACK_OPTS, **TCP_ARGS) / Raw(b"hello world!!"),
    "v6udp": IPv6(src=V6_SRC, dst=V6_DST) / UDP(sport=5353, dport=53) / Raw(b"odd-length-payload"),
    "v6ext": IPv6(src=V6_SRC, dst=V6_DST) / IPv6ExtHdrHopByHop() / IPv6ExtHdrDestOpt() / TCP(**TCP_ARGS) / Raw(b"ext"),
    "v4udpzero": zero_sum_payload(IP(src=V4_SRC, dst=V4_DST), UDP(sport=1, dport=2)),
    "v4tcpzero": zero_sum_payload(IP(src=V4_SRC, dst=V4_DST), TCP(sport=1, dport=2, flags="A")),
}
for name, packet in packets.items():
    print(name, bytes(packet).hex())
