# Reads lines "name hex" on stdin and checks every packet's IP, TCP and UDP checksums against the
# ones scapy computes for the same bytes. Prints "ok name" or "bad name field stored computed".
import sys
from scapy.all import IP, IPv6, TCP, UDP

for line in sys.stdin:
    if not line.strip():
        continue
    name, data = line.split()
    raw = bytes.fromhex(data)
    packet = IP(raw) if raw[0] >> 4 == 4 else IPv6(raw)
    bad = []
    layers = [layer for layer in (IP, TCP, UDP) if packet.haslayer(layer)]
    for layer in layers:
        stored = packet[layer].chksum
        fresh = packet.copy()
        del fresh[layer].chksum
        computed = (IP if raw[0] >> 4 == 4 else IPv6)(bytes(fresh))[layer].chksum
        if stored != computed:
            bad.append("%s %04x %04x" % (layer.__name__, stored, computed))
    print(("bad %s %s" % (name, ",".join(bad))) if bad else ("ok %s" % name))
