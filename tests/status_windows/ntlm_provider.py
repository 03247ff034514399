"""The server side of an NTLM handshake for the fake identity provider: the negotiate message (type 1)
is answered with a challenge (type 2) on the same connection, and the authenticate message (type 3)
is checked: the user name, and the NTLMv2 proof of the password (HMAC-MD5 over the server's
challenge, keyed by the user's NT hash; MD4 written out here since the system's OpenSSL no longer
offers it).
"""
import base64
import hmac
import os
import struct

SIGNATURE = b"NTLMSSP\0"
NEGOTIATE_UNICODE = 0x00000001
REQUEST_TARGET = 0x00000004
NEGOTIATE_NTLM = 0x00000200
TARGET_TYPE_DOMAIN = 0x00010000
NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000
NEGOTIATE_TARGET_INFO = 0x00800000


def md4(data):
    """MD4 (RFC 1320)."""
    mask = 0xFFFFFFFF

    def rotl(x, n):
        return ((x << n) | (x >> (32 - n))) & mask

    message = bytearray(data)
    length = (8 * len(data)) & 0xFFFFFFFFFFFFFFFF
    message.append(0x80)
    while len(message) % 64 != 56:
        message.append(0)
    message += struct.pack("<Q", length)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for offset in range(0, len(message), 64):
        x = struct.unpack("<16I", bytes(message[offset:offset + 64]))
        aa, bb, cc, dd = a, b, c, d
        f = lambda x_, y, z: (x_ & y) | (~x_ & z)
        g = lambda x_, y, z: (x_ & y) | (x_ & z) | (y & z)
        h = lambda x_, y, z: x_ ^ y ^ z
        for i in range(16):
            k, s = i, (3, 7, 11, 19)[i % 4]
            a, b, c, d = d, rotl((a + f(b, c, d) + x[k]) & mask, s), b, c
        for i in range(16):
            k, s = (i % 4) * 4 + i // 4, (3, 5, 9, 13)[i % 4]
            a, b, c, d = d, rotl((a + g(b, c, d) + x[k] + 0x5A827999) & mask, s), b, c
        order = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)
        for i in range(16):
            k, s = order[i], (3, 9, 11, 15)[i % 4]
            a, b, c, d = d, rotl((a + h(b, c, d) + x[k] + 0x6ED9EBA1) & mask, s), b, c
        a, b, c, d = (a + aa) & mask, (b + bb) & mask, (c + cc) & mask, (d + dd) & mask
    return struct.pack("<4I", a, b, c, d)


assert md4(b"abc").hex() == "a448017aaf21d8525fc10ae87aa6729d"


def challenge_message(server_challenge, domain="CORP"):
    target = domain.encode("utf-16-le")
    info = struct.pack("<HH", 2, len(target)) + target + struct.pack("<HH", 0, 0)  # NetBIOS domain, end
    flags = (NEGOTIATE_UNICODE | REQUEST_TARGET | NEGOTIATE_NTLM | TARGET_TYPE_DOMAIN |
             NEGOTIATE_EXTENDED_SESSIONSECURITY | NEGOTIATE_TARGET_INFO)
    header = 48
    return (SIGNATURE + struct.pack("<I", 2) + struct.pack("<HHI", len(target), len(target), header) +
            struct.pack("<I", flags) + server_challenge + b"\0" * 8 +
            struct.pack("<HHI", len(info), len(info), header + len(target)) + target + info)


def parse(header):
    """The message of an "Authorization: NTLM <base64>" header as (type, bytes), or (None, None)."""
    if not header or not header.startswith("NTLM "):
        return None, None
    try:
        data = base64.b64decode(header[5:])
    except ValueError:
        return None, None
    if len(data) < 12 or data[:8] != SIGNATURE:
        return None, None
    return struct.unpack("<I", data[8:12])[0], data


def field(data, offset):
    length, _, where = struct.unpack("<HHI", data[offset:offset + 8])
    return data[where:where + length]


def check_authenticate(data, server_challenge, passwords):
    """The user name of a type 3 message when its NTLMv2 proof matches that user's password, else None;
    also returns the user name as sent."""
    nt_response = field(data, 20)
    domain = field(data, 28).decode("utf-16-le", "replace")
    user = field(data, 36).decode("utf-16-le", "replace")
    password = passwords.get(user)
    if password is None or len(nt_response) <= 24:
        return None, user
    nt_hash = md4(password.encode("utf-16-le"))
    for name in {domain, "", "CORP"}:
        key = hmac.new(nt_hash, (user.upper() + name).encode("utf-16-le"), "md5").digest()
        proof = hmac.new(key, server_challenge + nt_response[16:], "md5").digest()
        if hmac.compare_digest(proof, nt_response[:16]):
            return user, user
    return None, user


def new_challenge():
    return os.urandom(8)
