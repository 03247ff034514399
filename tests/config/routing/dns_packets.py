# Builds the DNS packets of the routing tests with scapy, which computes every length and checksum
# itself. Prints one line per packet: name, then the bytes in hexadecimal.
from scapy.all import IP, IPv6, UDP, TCP, DNS, DNSQR, DNSRR, Raw

CLIENT, SERVER, OTHER = "10.0.0.5", "10.0.0.53", "10.9.9.9"
SPORT = 40000


def query(name, qtype="A", txid=0x1234, dst=SERVER, src=CLIENT, sport=SPORT, rd=1):
    return IP(src=src, dst=dst) / UDP(sport=sport, dport=53) / DNS(id=txid, rd=rd, qd=DNSQR(qname=name, qtype=qtype))


def answer(name, rrs, qtype="A", txid=0x1234, src=SERVER, dst=CLIENT, dport=SPORT, rcode=0, tc=0):
    dns = DNS(id=txid, qr=1, rd=1, ra=1, rcode=rcode, tc=tc, qd=DNSQR(qname=name, qtype=qtype))
    if rrs:
        an = rrs[0]
        for rr in rrs[1:]:
            an = an / rr
        dns.an = an
        dns.ancount = len(rrs)
    return IP(src=src, dst=dst) / UDP(sport=53, dport=dport) / dns


def a(name, ip, ttl=300):
    return DNSRR(rrname=name, type="A", ttl=ttl, rdata=ip)


def aaaa(name, ip, ttl=300):
    return DNSRR(rrname=name, type="AAAA", ttl=ttl, rdata=ip)


def cname(name, target, ttl=300):
    return DNSRR(rrname=name, type="CNAME", ttl=ttl, rdata=target)


N = "www.example.com"
packets = {
    "q_a": query(N),
    "q_aaaa": query(N, "AAAA"),
    "q_https": query(N, "HTTPS"),
    "q_mx": query(N, "MX"),
    "q_flags81": IP(src=CLIENT, dst=SERVER) / UDP(sport=SPORT, dport=53) / DNS(id=0x1234, qr=1, qd=DNSQR(qname=N)),
    "q_opcode": IP(src=CLIENT, dst=SERVER) / UDP(sport=SPORT, dport=53) / DNS(id=0x1234, opcode=2, qd=DNSQR(qname=N)),
    "q_two": IP(src=CLIENT, dst=SERVER) / UDP(sport=SPORT, dport=53)
    / DNS(id=0x1234, qd=DNSQR(qname=N) / DNSQR(qname="b.example.com")),
    "r_a_ttl": answer(N, [a(N, "93.184.216.34", 300), cname(N, "edge.example.net", 60)]),
    "r_two_a": answer(N, [a(N, "93.184.216.34", 300), a(N, "93.184.216.35", 60)]),
    "r_a_aaaa": answer(N, [a(N, "93.184.216.34"), aaaa(N, "2001:db8::34")]),
    "r_aaaa": answer(N, [aaaa(N, "2001:db8::34")], qtype="AAAA"),
    "r_nx": answer(N, [], rcode=3),
    "r_empty": answer(N, []),
    "r_tc": answer(N, [a(N, "93.184.216.34")], tc=1),
    "r_other_server": answer(N, [a(N, "93.184.216.34")], src=OTHER),
    "r_https": answer(N, [DNSRR(rrname=N, type=65, ttl=300, rdata=b"\x00\x01\x00")], qtype="HTTPS"),
    "r_bad_len": IP(src=SERVER, dst=CLIENT) / UDP(sport=53, dport=SPORT)
    / Raw(bytes(DNS(id=0x1234, qr=1, qd=DNSQR(qname=N), an=DNSRR(rrname=N, type="A", rdata="1.2.3.4")))[:-2]),
}
# 256 address answers.
import struct
head = bytes(DNS(id=0x1234, qr=1, rd=1, ra=1, qd=DNSQR(qname=N)))
head = head[:6] + struct.pack(">H", 256) + head[8:]
records = b"".join(b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 300, 4) + bytes([198, 51, i // 250, i % 250 + 1])
                   for i in range(256))
packets["r_many"] = IP(src=SERVER, dst=CLIENT) / UDP(sport=53, dport=SPORT) / Raw(head + records)

for name, packet in packets.items():
    print(name, bytes(packet).hex())
