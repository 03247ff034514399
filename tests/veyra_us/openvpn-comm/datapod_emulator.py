#!/usr/bin/python3
"""Datapod emulator: the server side of the tunnel protocol over UDP (reset, acknowledgements with
retransmission, TLS through ssl.MemoryBIO, key method 2 with the OpenVPN PRF, AES-128-CBC +
HMAC-SHA1 data channel answering ICMP echo requests), plus the answers to the client-authentication
and user-sign-on OOB messages that a stock OpenVPN server never gives. With --tun it notes the
agent's zero-trust mark (the IPv4 reserved flag) of each packet as "MARKED <source> -> <dest>:<port>"
and takes it off before the packet goes on.

With --tun the data channel carries real traffic instead: the emulator opens a Linux TUN device,
gives itself the first address of --pool and each session the next free one (pushed with
route-gateway and ifconfig), writes the packets a client sends into the device and sends what the
device hands back to the session whose pushed address the packet is for. It then also sends
keepalives and drops sessions it has not heard from within ping-restart.

With --bursts the socket takes datagrams coalesced as the client handed them to its kernel
(UDP_GRO; on the loopback a message arrives as one message as it was sent) and notes each message
that carried data as "BURST <datagrams> <arrival in ns> <size of the first>" (the arrival is the
kernel's receive time stamp).

Prints "LISTENING <port>" once bound. Answers are chosen on the command line.
"""
import argparse
import errno
import fcntl
import hashlib
import hmac
import ipaddress
import os
import re
import select
import signal
import socket
import ssl
import struct
import subprocess
import time

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

P_SOFT, P_CONTROL, P_ACK, P_DATA, P_RESET_CLIENT, P_RESET_SERVER = 3, 4, 5, 6, 7, 8
PING = bytes.fromhex("2a187bf3641eb4cb07ed2d0a981fc748")
OCC_EXIT = bytes.fromhex("287f346bd4ef7a812d56b8d3afc5459c06")
MAX_CHUNK = 1100
TUNSETIFF = 0x400454CA
UDP_GRO, SO_TIMESTAMPNS = 104, 35
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000


def p_hash(digest, secret, seed, size):
    out, a = b"", seed
    while len(out) < size:
        a = hmac.new(secret, a, digest).digest()
        out += hmac.new(secret, a + seed, digest).digest()
    return out[:size]


def prf(secret, label, seed, size):
    half = (len(secret) + 1) // 2
    md5 = p_hash(hashlib.md5, secret[:half], label + seed, size)
    sha = p_hash(hashlib.sha1, secret[len(secret) - half:], label + seed, size)
    return bytes(x ^ y for x, y in zip(md5, sha))


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def nested_answer(root, status, size):
    """An OOB answer of about `size` bytes whose elements nest as deep as that allows."""
    levels = max(1, size // 7)
    return ('OOB_MSG\n<%s><result status="%s"/>%s%s</%s>\0'
            % (root, status, "<a>" * levels, "</a>" * levels, root)).encode()


class Session:
    def __init__(self, args, sock, peer, client_sid, server):
        self.args, self.sock, self.peer = args, sock, peer
        self.server, self.tun = server, server.tun
        self.client_sid = client_sid
        self.sid = os.urandom(8)
        self.key_id = 0
        self.send_id = 0
        self.expect = 0
        self.pending = {}
        self.window = {}  # id -> [bytes, last_sent]
        self.acks = []
        self.keys = None
        self.data_id = 1
        self.authenticated = False
        self.push_requests = 0
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(args.cert, args.key)
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.inc, self.out, server_side=True)
        self.handshaken = False
        self.plain = b""
        self.user = ""
        self.signed_on = ""  # the user-name of the session's UserSignedOn message
        self.sign_on_answered = False  # the answer to UserSignedOn went out, not yet all acknowledged
        self.address = None  # the pushed address (carrying real traffic)
        self.last_recv = self.last_sent = time.time()

    def log(self, text):
        print(text, flush=True)

    def header(self, opcode):
        acks = self.acks[:8]
        self.acks = self.acks[8:]
        b = bytes([(opcode << 3) | self.key_id]) + self.sid + bytes([len(acks)])
        for a in acks:
            b += struct.pack("!I", a)
        if acks:
            b += self.client_sid
        return b

    def send_control(self, opcode, payload=b""):
        pid = self.send_id
        self.send_id += 1
        packet = self.header(opcode) + struct.pack("!I", pid) + payload
        self.window[pid] = [packet, time.time()]
        self.sock.sendto(packet, self.peer)
        if self.args.duplicate:
            self.sock.sendto(packet, self.peer)

    def send_ack(self):
        while self.acks:
            self.sock.sendto(self.header(P_ACK), self.peer)

    def retransmit(self):
        now = time.time()
        for pid, entry in self.window.items():
            if now - entry[1] > 1.0:
                entry[1] = now
                self.sock.sendto(entry[0], self.peer)

    def flush_tls(self):
        data = self.out.read()
        for i in range(0, len(data), MAX_CHUNK):
            self.send_control(P_CONTROL, data[i:i + MAX_CHUNK])

    def write_text(self, text, pieces=1):
        # Each piece becomes its own TLS record and its own control packet.
        step = max(1, (len(text) + pieces - 1) // pieces)
        for i in range(0, len(text), step):
            self.tls.write(text[i:i + step])
            self.flush_tls()

    def read_acks(self, data, offset):
        n = data[offset]
        offset += 1
        for i in range(n):
            (aid,) = struct.unpack_from("!I", data, offset + 4 * i)
            self.window.pop(aid, None)
        if self.sign_on_answered and not self.window:
            # The client has everything of the set-up: from here on it has nothing more to send.
            self.sign_on_answered = False
            self.log("SIGN-ON ANSWER ACKED")
        offset += 4 * n
        if n:
            offset += 8
        return offset

    def on_packet(self, data):
        opcode, key_id = data[0] >> 3, data[0] & 7
        if opcode == P_DATA:
            return self.on_data(data)
        if len(data) < 10 or data[1:9] != self.client_sid:
            return
        offset = self.read_acks(data, 9)
        if opcode == P_ACK:
            return
        (pid,) = struct.unpack_from("!I", data, offset)
        payload = data[offset + 4:]
        self.acks.append(pid)
        if opcode == P_RESET_CLIENT:
            self.send_ack()
            return
        if pid < self.expect or pid in self.pending:
            self.send_ack()
            return
        self.pending[pid] = payload
        self.send_ack()
        while self.expect in self.pending:
            chunk = self.pending.pop(self.expect)
            self.expect += 1
            if opcode == P_CONTROL or chunk:
                self.on_tls(chunk)

    def on_tls(self, chunk):
        self.inc.write(chunk)
        if not self.handshaken:
            try:
                self.tls.do_handshake()
                self.handshaken = True
                self.log("TLS %s" % self.tls.version())
            except ssl.SSLWantReadError:
                pass
            self.flush_tls()
            if not self.handshaken:
                return
        while True:
            try:
                got = self.tls.read(65536)
            except (ssl.SSLWantReadError, ssl.SSLZeroReturnError):
                break
            if not got:
                break
            self.plain += got
        self.flush_tls()
        self.on_plaintext()

    def on_plaintext(self):
        while self.plain:
            if self.keys is None:
                if len(self.plain) < 121:
                    return
                self.on_key_method_2()
                continue
            end = self.plain.find(b"\0")
            if end < 0:
                return
            message, self.plain = self.plain[:end], self.plain[end + 1:]
            self.on_message(message)

    def on_key_method_2(self):
        m = self.plain
        pre, r1, r2 = m[5:53], m[53:85], m[85:117]
        offset = 117

        def field():
            nonlocal offset
            if offset + 2 > len(m):
                return None
            (n,) = struct.unpack_from("!H", m, offset)
            value = m[offset + 2:offset + 2 + n]
            offset += 2 + n
            return value.rstrip(b"\0")

        options = field()
        user = field()
        password = field()
        peer_info = field()
        self.plain = b""
        self.log("KM2 options=%s peer-info=%s" % (options.decode(), bool(peer_info)))
        self.user = (user or b"").decode(errors="replace")
        self.authenticated = self.args.any_credential or (
            user == self.args.credential.encode() and password == self.args.credential.encode())
        self.log("AUTH %s user=%s" % ("ok" if self.authenticated else "failed", self.user))
        s1, s2 = os.urandom(32), os.urandom(32)
        text = (b"V4,dev-type tun,link-mtu %d,tun-mtu %d,proto UDPv4," % (self.tun_mtu() + 59, self.tun_mtu()) +
                b"cipher AES-128-CBC,auth SHA1,keysize 128,key-method 2,tls-server")
        reply = b"\0\0\0\0\x02" + s1 + s2 + struct.pack("!H", len(text) + 1) + text + b"\0" + b"\0\0" * 3
        master = prf(pre, b"OpenVPN master secret", r1 + s1, 48)
        block = prf(master, b"OpenVPN key expansion", r2 + s2 + self.client_sid + self.sid, 256)
        # The client sends with key 0 and receives with key 1.
        self.keys = {"in_cipher": block[0:16], "in_hmac": block[64:84],
                     "out_cipher": block[128:144], "out_hmac": block[192:212]}
        self.tls.write(reply)
        self.flush_tls()

    def on_message(self, message):
        text = message.decode(errors="replace")
        if text.startswith("PUSH_REQUEST"):
            self.push_requests += 1
            if not self.authenticated:
                self.write_text(b"AUTH_FAILED\0")
                return
            if self.push_requests <= self.args.ignore_push:
                self.log("PUSH_REQUEST ignored")
                return
            gateway, address, netmask = "10.8.0.1", "10.8.0.2", "255.255.255.0"
            if self.tun is not None:
                if self.address is None:
                    self.address = self.tun.allocate(self)
                if self.address is None:
                    self.log("PUSH_REQUEST refused: the pool is exhausted")
                    self.write_text(b"AUTH_FAILED\0")
                    return
                gateway, address, netmask = self.tun.gateway, self.address, self.tun.netmask
            self.log("PUSH_REQUEST answered ifconfig %s" % address)
            self.write_text(("PUSH_REPLY,route-gateway %s,topology subnet,ping %d,ping-restart %d,"
                             "cipher AES-128-CBC,ifconfig %s %s\0"
                             % (gateway, self.args.ping, self.args.ping_restart, address, netmask)).encode())
            self.server.write_status()
        elif text.startswith("OOB_MSG\n") and "<ClientAuthRequest" in text:
            self.log("CLIENT-AUTH %s" % text[8:].replace("\n", " "))
            status = self.ca_status()
            self.log("CLIENT-AUTH answered %s" % status)
            if self.args.ca_nested:
                self.write_text(nested_answer("ClientAuthResponse", status, self.args.ca_nested), self.args.pieces)
            elif status != "SILENT":
                body = ('OOB_MSG\n<?xml version="1.0" encoding="utf-8"?><ClientAuthResponse>'
                        '<auth-protocol-version>1</auth-protocol-version><result status="%s" info="%s"/>'
                        '</ClientAuthResponse>\0' % (status, self.args.info))
                self.write_text(body.encode(), self.args.pieces)
        elif text.startswith("OOB_MSG\n") and "UserSignedOn" in text:
            self.log("SIGN-ON %s" % text[8:])
            named = re.search(r"<user-name>([^<]*)</user-name>", text)
            if named:
                self.signed_on = named.group(1)
            self.sign_on_answered = True
            if self.args.uso_nested:
                self.write_text(nested_answer("UserSignedOnResponse", self.args.uso_status, self.args.uso_nested),
                                self.args.pieces)
                return
            if self.args.uso_raw:
                body = "OOB_MSG\n%s\0" % self.args.uso_raw
            else:
                body = ('OOB_MSG\n<UserSignedOnResponse><result status="%s" info="%s"/></UserSignedOnResponse>\0'
                        % (self.args.uso_status, self.args.info))
            self.write_text(body.encode(), self.args.pieces)
        else:
            self.log("OTHER %r" % text[:80])

    def tun_mtu(self):
        """The tun MTU of the options string: the number in --tun-mtu-file when it holds one, else
        --tun-mtu."""
        if self.args.tun_mtu_file:
            try:
                with open(self.args.tun_mtu_file, encoding="utf-8") as f:
                    words = f.read().split()
                if words and words[0].isdigit():
                    return int(words[0])
            except OSError:
                pass
        return self.args.tun_mtu

    def ca_status(self):
        """The client-authentication answer: the first word of --ca-status-file when it names one,
        else --ca-status."""
        if self.args.ca_status_file:
            try:
                with open(self.args.ca_status_file, encoding="utf-8") as f:
                    words = f.read().split()
                if words:
                    return words[0]
            except OSError:
                pass
        return self.args.ca_status

    def on_data(self, data):
        if self.keys is None or len(data) < 1 + 20 + 32:
            return
        mac = hmac.new(self.keys["in_hmac"], data[21:], hashlib.sha1).digest()
        if not hmac.compare_digest(mac, data[1:21]):
            self.log("DATA bad hmac")
            return
        iv, body = data[21:37], data[37:]
        dec = Cipher(algorithms.AES(self.keys["in_cipher"]), modes.CBC(iv)).decryptor()
        unpad = padding.PKCS7(128).unpadder()
        plain = unpad.update(dec.update(body) + dec.finalize()) + unpad.finalize()
        packet = plain[4:]
        self.last_recv = time.time()
        if packet == OCC_EXIT:
            self.log("EXIT")
            return
        if self.tun is not None:
            return self.to_tun(packet)
        if self.args.silent:
            return
        if packet == PING:
            self.log("KEEPALIVE")
            return
        if len(packet) >= 28 and packet[0] >> 4 == 4 and packet[9] == 1:
            ihl = (packet[0] & 15) * 4
            if packet[ihl] == 8:
                self.log("PING %s" % socket.inet_ntoa(packet[12:16]))
                icmp = b"\0\0\0\0" + packet[ihl + 4:]
                icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
                ip = bytearray(packet[:ihl])
                ip[12:16], ip[16:20] = packet[16:20], packet[12:16]
                ip[10:12] = b"\0\0"
                ip[10:12] = struct.pack("!H", checksum(bytes(ip)))
                if self.args.server_ping:
                    self.send_data(PING)
                if self.args.mischief:
                    self.send_mischief(bytes(ip) + icmp)
                else:
                    self.send_data(bytes(ip) + icmp)
            else:
                self.log("ICMP %d unanswered" % packet[ihl])

    def to_tun(self, packet):
        if packet == PING:
            return
        # Only IPv4 from the session's own address goes on (IPv6 is not carried), as a datapod
        # drops spoofed sources.
        if len(packet) < 20 or packet[0] >> 4 != 4:
            return
        if self.address is None or socket.inet_ntoa(packet[12:16]) != self.address:
            self.log("DATA dropped (from %s, not %s)" % (socket.inet_ntoa(packet[12:16]), self.address))
            return
        if packet[6] & 0x80:
            # The agent's zero-trust mark (the IPv4 reserved flag): noted, then taken off as the
            # service does before the packet goes on.
            ihl = (packet[0] & 15) * 4
            port = struct.unpack_from("!H", packet, ihl + 2)[0] if packet[9] in (6, 17) and len(packet) >= ihl + 4 else 0
            self.log("MARKED %s -> %s:%d" % (socket.inet_ntoa(packet[12:16]), socket.inet_ntoa(packet[16:20]), port))
            header = bytearray(packet[:ihl])
            header[6] &= 0x7F
            header[10:12] = b"\0\0"
            header[10:12] = struct.pack("!H", checksum(bytes(header)))
            packet = bytes(header) + packet[ihl:]
        if self.args.requests:
            self.note_request(packet)
        self.tun.write(packet)

    def note_request(self, packet):
        """The first line of each HTTP request the session carries, after the user signed on in the
        session (else its credential's user): which session carried which request."""
        ihl = (packet[0] & 15) * 4
        if packet[9] != 6 or len(packet) < ihl + 20:
            return
        payload = packet[ihl + (packet[ihl + 12] >> 4) * 4:]
        if not payload.startswith((b"GET ", b"HEAD ", b"POST ")):
            return
        line = payload.split(b"\r\n", 1)[0].decode(errors="replace")
        with open(self.args.requests, "a") as out:
            out.write("%s %s\n" % (self.signed_on or self.user, line))

    def keepalive(self, now):
        """Sends a keepalive after ping seconds of silence; False once the client has been silent
        for ping-restart seconds."""
        if self.keys is None:
            return now - self.last_recv <= self.args.ping_restart
        if now - self.last_sent >= self.args.ping:
            self.send_data(PING)
        return now - self.last_recv <= self.args.ping_restart

    def send_mischief(self, packet):
        """Per echo reply: the reply (id k), a replay of it, a truncated and a tampered copy, then
        ids k+202 and k+201 (reordered, both new) and finally id k again (now outside the window)."""
        first_id = self.data_id
        wire = self.send_data(packet)
        self.sock.sendto(wire, self.peer)
        self.sock.sendto(wire[:30], self.peer)
        bad = bytearray(wire)
        bad[-1] ^= 1
        self.sock.sendto(bytes(bad), self.peer)
        self.send_data(packet, packet_id=first_id + 202)
        self.send_data(packet, packet_id=first_id + 201)
        self.sock.sendto(wire, self.peer)
        self.data_id = first_id + 203

    def send_data(self, packet, packet_id=None, dry=False):
        if packet_id is None:
            packet_id = self.data_id
            self.data_id += 1
        plain = struct.pack("!I", packet_id) + packet
        padder = padding.PKCS7(128).padder()
        iv = os.urandom(16)
        enc = Cipher(algorithms.AES(self.keys["out_cipher"]), modes.CBC(iv)).encryptor()
        body = iv + enc.update(padder.update(plain) + padder.finalize()) + enc.finalize()
        mac = hmac.new(self.keys["out_hmac"], body, hashlib.sha1).digest()
        wire = bytes([(P_DATA << 3) | self.key_id]) + mac + body
        if not dry:
            self.sock.sendto(wire, self.peer)
            self.last_sent = time.time()
        return wire


class Tun:
    """The TUN device the sessions' traffic leaves and arrives through, and the pool of addresses
    pushed to the sessions (the first host address is the device's own, the route gateway)."""

    def __init__(self, name, pool):
        self.network = ipaddress.IPv4Network(pool)
        hosts = list(self.network.hosts())
        self.gateway, self.netmask = str(hosts[0]), str(self.network.netmask)
        self.free = [str(h) for h in hosts[1:]]
        self.by_address = {}
        self.fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
        fcntl.ioctl(self.fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
        prefix = "%s/%d" % (self.gateway, self.network.prefixlen)
        subprocess.run(["ip", "addr", "add", prefix, "dev", name], check=True)
        subprocess.run(["ip", "link", "set", name, "mtu", "1500", "up"], check=True)
        print("TUN %s %s" % (name, prefix), flush=True)

    def allocate(self, session):
        for address in self.free:
            if address not in self.by_address:
                self.by_address[address] = session
                return address
        return None

    def release(self, session):
        if session.address is not None and self.by_address.get(session.address) is session:
            del self.by_address[session.address]

    def write(self, packet):
        try:
            os.write(self.fd, packet)
        except OSError as e:
            print("TUN write failed: %s" % e, flush=True)

    def read_all(self):
        """Hands each waiting packet to the session it is addressed to."""
        for _ in range(256):
            try:
                packet = os.read(self.fd, 65535)
            except OSError as e:
                if e.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
                    return
                raise
            if len(packet) < 20 or packet[0] >> 4 != 4:
                continue
            session = self.by_address.get(socket.inet_ntoa(packet[16:20]))
            if session is not None and session.keys is not None:
                session.send_data(packet)


class Server:
    def __init__(self, args, sock):
        self.args, self.sock = args, sock
        self.sessions = {}
        self.tun = Tun(args.tun, args.pool) if args.tun else None

    def write_status(self):
        """CLIENT_LIST,<user>,<peer address:port>,<pushed address> per authenticated session."""
        if not self.args.status:
            return
        lines = ["CLIENT_LIST,%s,%s:%d,%s" % (s.user, s.peer[0], s.peer[1], s.address or "")
                 for s in self.sessions.values() if s.authenticated]
        tmp = self.args.status + ".tmp"
        with open(tmp, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        os.replace(tmp, self.args.status)

    def drop(self, peer):
        session = self.sessions.pop(peer, None)
        if session is not None and self.tun is not None:
            self.tun.release(session)

    def on_datagram(self, data, peer):
        if not data:
            return
        if data[0] >> 3 == P_RESET_CLIENT and len(data) >= 14:
            if peer not in self.sessions or self.sessions[peer].client_sid != data[1:9]:
                self.drop(peer)
                self.sessions[peer] = Session(self.args, self.sock, peer, data[1:9], self)
                s = self.sessions[peer]
                s.acks.append(struct.unpack_from("!I", data, 10)[0])
                s.expect = 1
                s.send_control(P_RESET_SERVER)
                self.write_status()
                return
        if peer in self.sessions:
            try:
                self.sessions[peer].on_packet(data)
            except Exception as e:  # one broken session never stops the emulator
                print("ERROR %s" % e, flush=True)

    def read_socket(self):
        for _ in range(256):
            try:
                if self.args.bursts:
                    data, ancillary, _, peer = self.sock.recvmsg(65536, 256)
                else:
                    data, peer = self.sock.recvfrom(65536)
            except BlockingIOError:
                return
            if not self.args.bursts:
                self.on_datagram(data, peer)
                continue
            segment, stamp = len(data), 0
            for level, kind, value in ancillary:
                if level == socket.IPPROTO_UDP and kind == UDP_GRO and len(value) >= 4:
                    segment = struct.unpack("=i", value[:4])[0] or len(data)
                elif level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                    seconds, nanoseconds = struct.unpack("=qq", value[:16])
                    stamp = seconds * 1000000000 + nanoseconds
            datagrams = [data[at:at + segment] for at in range(0, len(data), segment)] or [data]
            if datagrams[0] and datagrams[0][0] >> 3 == P_DATA:
                print("BURST %d %d %d" % (len(datagrams), stamp, len(datagrams[0])), flush=True)
            for datagram in datagrams:
                self.on_datagram(datagram, peer)

    def tick(self):
        for s in self.sessions.values():
            s.retransmit()
        if self.tun is None:
            return
        now = time.time()
        for peer, s in list(self.sessions.items()):
            if not s.keepalive(now):
                s.log("SESSION %s:%d expired (silent for %d s)" % (peer[0], peer[1], self.args.ping_restart))
                self.drop(peer)
                self.write_status()

    def run(self):
        self.sock.setblocking(False)
        watched = [self.sock] + ([self.tun.fd] if self.tun is not None else [])
        while True:
            ready, _, _ = select.select(watched, [], [], 0.2)
            # A send that fails (a full socket buffer under load, a route gone) or a broken session
            # is logged, and the emulator goes on serving every other session.
            for step, wanted in ((self.read_socket, self.sock in ready),
                                 (self.tun.read_all if self.tun is not None else None,
                                  self.tun is not None and self.tun.fd in ready),
                                 (self.tick, True)):
                if not wanted:
                    continue
                try:
                    step()
                except Exception as e:
                    print("ERROR %s: %s" % (step.__name__, e), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--credential", default="tamrivex")
    parser.add_argument("--any-credential", action="store_true",
                        help="accept every key-exchange user name and password")
    parser.add_argument("--ca-status", default="SUCCESS")
    parser.add_argument("--ca-status-file", default="",
                        help="a file whose first word, when present, is the client-authentication answer")
    parser.add_argument("--uso-status", default="SUCCESS")
    parser.add_argument("--uso-raw", default="")
    parser.add_argument("--info", default="ok")
    parser.add_argument("--ca-nested", type=int, default=0,
                        help="answer the client authentication with about this many bytes of nested elements")
    parser.add_argument("--uso-nested", type=int, default=0,
                        help="answer the sign-on with about this many bytes of nested elements")
    parser.add_argument("--tun-mtu", type=int, default=1500, help="the tun MTU the key exchange announces")
    parser.add_argument("--tun-mtu-file", default="",
                        help="file whose first word, when it is a number, replaces --tun-mtu for new sessions")
    parser.add_argument("--pieces", type=int, default=1)
    parser.add_argument("--ignore-push", type=int, default=0)
    parser.add_argument("--ping", type=int, default=10)
    parser.add_argument("--ping-restart", type=int, default=60)
    parser.add_argument("--silent", action="store_true", help="answer no data packet")
    parser.add_argument("--server-ping", action="store_true", help="send a keepalive before each echo reply")
    parser.add_argument("--mischief", action="store_true",
                        help="replay, truncate, tamper and reorder the echo replies")
    parser.add_argument("--duplicate", action="store_true", help="send every control packet twice")
    parser.add_argument("--tun", default="", help="carry the sessions' traffic through this TUN device")
    parser.add_argument("--pool", default="10.8.0.0/24",
                        help="with --tun: the device's network (its first address) and the sessions' addresses")
    parser.add_argument("--status", default="", help="file listing the authenticated sessions")
    parser.add_argument("--bursts", action="store_true",
                        help="note the datagrams of each message the client's kernel sent at once")
    parser.add_argument("--requests", default="",
                        help="with --tun: file that gets '<signed-on user> <request line>' per HTTP request a "
                             "session carries")
    args = parser.parse_args()
    # SIGTERM ends the emulator at once, wherever it is. Python runs a signal's handler at the next
    # check of the main thread, which may fall in a finalizer or a weak reference's callback (the import
    # machinery's module locks have one); an exception raised there (sys.exit's SystemExit) is printed
    # as "Exception ignored" and dropped, and the emulator would go on serving while its owner waits
    # for it to end. Every line is flushed as it is printed: there is nothing to clean up.
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.listen, args.port))
    if args.bursts:
        sock.setsockopt(socket.IPPROTO_UDP, UDP_GRO, 1)
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * 1024 * 1024)
    server = Server(args, sock)
    print("LISTENING %d" % sock.getsockname()[1], flush=True)
    server.run()


if __name__ == "__main__":
    main()
