/*
 * Plays the server end of a tunnel connection over one socket. Incoming bytes are cut into
 * length-prefixed frames, control payloads are put back in packet-id order and fed to an in-memory
 * TLS server, and whatever TLS produces goes back out as control packets. Everything sent shares
 * one set of counters: the current key id, the next packet id, the queue of ids to acknowledge,
 * and the pending hold and split requests. Packets are therefore built in sending order, and a
 * reset renews both the id count and the TLS session. Reading happens only while a pump runs.
 */
#include "fuzz/veyra_us/openvpn-comm/FakeDatapod.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace veyra::fuzz {

namespace {

// Control packet opcodes (top five bits of the first byte).
constexpr uint8_t kSoftReset = 3;
constexpr uint8_t kControl = 4;
constexpr uint8_t kAck = 5;
constexpr uint8_t kHardResetClient = 7;
constexpr uint8_t kHardResetServer = 8;
// Caps the ids one outgoing packet acknowledges, and the extra ids taken from the input for one
// acknowledgement.
constexpr size_t kMaxAcks = 8;
// Wait for more of the tunnel's bytes once it has started sending.
constexpr int kQuietMs = 3;

// Set-up trouble ends the process, since no input could be judged without the certificates. Being
// noreturn, it lets callers use a pointer straight after checking it.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fake datapod set-up failed: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::abort();
}

// Needs the certificate's public key in place, because the "hash" value is computed from it. The
// certificate takes its own copy of the extension, so the local one is freed here.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension || X509_add_ext(certificate, extension, -1) != 1) Fail("certificate extension");
    X509_EXTENSION_free(extension);
}

// A certificate for the key, signed by the issuer's key (self-signed without an issuer).
X509* MakeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    X509* certificate = X509_new();
    if (!certificate) Fail("X509_new");
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Starting an hour in the past keeps a small clock difference from making the certificate not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Without an issuer the certificate is its own signer, so its subject name has to be filled in
    // before it is copied as the issuer name.
    X509* signer = issuer ? issuer : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));
    if (issuer) {
        AddExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(certificate, signer, NID_key_usage, "critical,digitalSignature");
        AddExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
        const std::string san = std::string("DNS:") + commonName;
        AddExtension(certificate, signer, NID_subject_alt_name, san.c_str());
    } else {
        AddExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    AddExtension(certificate, signer, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers all the fields and extensions set above.
    if (X509_sign(certificate, issuer ? issuerKey : key, EVP_sha256()) == 0) Fail("X509_sign");
    return certificate;
}

// A copy at namespace scope, since an exit handler takes no arguments.
std::string g_caFileToRemove;
void RemoveCaFile() {
    if (!g_caFileToRemove.empty()) ::unlink(g_caFileToRemove.c_str());
}

}  // namespace

const DatapodPki& DatapodPki::Get() {
    static const DatapodPki pki;
    return pki;
}

DatapodPki::DatapodPki() {
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* serverKey = EVP_EC_gen("P-256");
    if (!caKey || !serverKey) Fail("EVP_EC_gen");
    X509* ca = MakeCertificate(caKey, "Fuzz Datapod CA", nullptr, nullptr, 1);
    X509* server = MakeCertificate(serverKey, kServerName, ca, caKey, 2);

    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char path[] = "/tmp/veyra-fuzz-ca-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) Fail("mkstemp");
    // The stream takes over the descriptor, so fclose below closes both and flushes the
    // certificate to disk before its path is handed out.
    FILE* file = ::fdopen(fd, "w");
    if (!file || PEM_write_X509(file, ca) != 1) Fail("writing the CA file");
    std::fclose(file);
    m_caFile = path;
    g_caFileToRemove = m_caFile;
    std::atexit(RemoveCaFile);

    m_context = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificates and the key, which is why the local
    // ones can be freed at the end.
    if (!m_context || SSL_CTX_use_certificate(m_context, server) != 1 ||
        SSL_CTX_use_PrivateKey(m_context, serverKey) != 1 || SSL_CTX_add1_chain_cert(m_context, ca) != 1)
        Fail("server context");
    // TLS 1.2 has to stay allowed, as the control channel target caps some tunnels at that
    // version.
    SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION);
    // One handshake per tunnel, as a datapod does it: no session resumption across inputs.
    SSL_CTX_set_session_cache_mode(m_context, SSL_SESS_CACHE_OFF);
    // Tickets would otherwise follow a TLS 1.3 handshake as extra control packets and shift the
    // packet ids.
    SSL_CTX_set_num_tickets(m_context, 0);
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(serverKey);
    EVP_PKEY_free(caKey);
}

FakeDatapod::FakeDatapod(int fd) : m_fd(fd) { NewTlsSession(); }

FakeDatapod::~FakeDatapod() {
    // Also frees both memory BIOs, which the session has owned since SSL_set_bio.
    if (m_ssl) SSL_free(m_ssl);
    ::shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
}

// Starts a handshake from nothing. The client's reset uses packet id 0 and is never fed to TLS, so
// its first TLS bytes are expected under id 1. Pieces still waiting belong to the old session and
// are dropped.
void FakeDatapod::NewTlsSession() {
    if (m_ssl) SSL_free(m_ssl);
    m_ssl = SSL_new(DatapodPki::Get().ServerContext());
    m_tlsIn = BIO_new(BIO_s_mem());
    m_tlsOut = BIO_new(BIO_s_mem());
    if (!m_ssl || !m_tlsIn || !m_tlsOut) Fail("SSL_new");
    SSL_set_bio(m_ssl, m_tlsIn, m_tlsOut);
    SSL_set_accept_state(m_ssl);
    m_nextClientPacketId = 1;
    m_clientControl.clear();
}

// Reads until the socket stays quiet, handles the complete frames, then lets TLS answer, for at
// most eight rounds. Only the first wait is the caller's: once bytes arrive, 3 ms of silence ends
// the reading.
void FakeDatapod::Pump(int firstWaitMs) {
    int wait = firstWaitMs;
    for (int round = 0; round < 8 && !m_dead; ++round) {
        char buffer[16384];
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, wait) <= 0) break;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                m_dead = true;
                break;
            }
            m_received.append(buffer, static_cast<size_t>(n));
            wait = kQuietMs;
        }
        while (m_received.size() >= 2) {
            const size_t length = (static_cast<uint8_t>(m_received[0]) << 8) | static_cast<uint8_t>(m_received[1]);
            // A partial frame stays buffered for a later read. A prefix of 01 2C announces 300
            // bytes, so 302 must be present.
            if (m_received.size() < 2 + length) break;
            HandleFrame(reinterpret_cast<const uint8_t*>(m_received.data()) + 2, length);
            m_received.erase(0, 2 + length);
        }
        // Handshake answers call for the tunnel's next flight; anything else it still sends is
        // read by the next pump.
        if (!DriveTls()) break;
        // An answer was just sent, so the tunnel gets 20 ms to react to it.
        wait = 20;
    }
}

void FakeDatapod::HandleFrame(const uint8_t* frame, size_t size) {
    if (size < 10) return;
    const uint8_t opcode = frame[0] >> 3;
    const uint8_t keyId = frame[0] & 7;
    if (opcode != kHardResetClient && opcode != kControl && opcode != kSoftReset) return;  // ACKs, data
    const size_t acks = frame[9];
    // The header is one opcode byte, eight session bytes and the acknowledgement count at offset
    // 9. With acknowledgements, four bytes for each and an eight-byte session id come before the
    // packet id: none puts it at 10, two put it at 26.
    const size_t idOffset = acks == 0 ? 10 : 18 + 4 * acks;
    if (size < idOffset + 4) return;
    const uint32_t packetId = (uint32_t{frame[idOffset]} << 24) | (uint32_t{frame[idOffset + 1]} << 16) |
                              (uint32_t{frame[idOffset + 2]} << 8) | frame[idOffset + 3];
    if (opcode == kHardResetClient) {
        std::memcpy(&m_clientSession, frame + 1, 8);
        m_clientKnown = true;
    }
    // Queued before the key and duplicate checks, so repeated packets are acknowledged again. The
    // id leaves with the next packet built.
    m_pendingAcks.push_back(packetId);
    // A soft reset under the current key id is the reply to one sent from here. The switch is
    // already done, so it is only acknowledged.
    if (opcode == kSoftReset && keyId != m_keyId) {
        // The tunnel asks for new keys: answer its soft reset with ours and a fresh session.
        m_keyId = keyId;
        m_nextPacketId = 0;
        SendControlPacket(kSoftReset, nullptr, 0);
        NewTlsSession();
        return;
    }
    if (opcode != kControl || keyId != m_keyId) return;
    // Ids below the expected one have already been fed. The limit bounds what a gap in the ids can
    // pile up.
    if (packetId >= m_nextClientPacketId && m_clientControl.size() < 256)
        m_clientControl.emplace(packetId,
                                std::string(reinterpret_cast<const char*>(frame) + idOffset + 4, size - idOffset - 4));
    FeedTls();
}

// Feeds only an unbroken run of ids: if 3 is expected and 4 arrives, 4 waits until 3 is there,
// then both go in.
void FakeDatapod::FeedTls() {
    for (auto it = m_clientControl.find(m_nextClientPacketId); it != m_clientControl.end();
         it = m_clientControl.find(m_nextClientPacketId)) {
        BIO_write(m_tlsIn, it->second.data(), static_cast<int>(it->second.size()));
        m_clientControl.erase(it);
        ++m_nextClientPacketId;
    }
}

// Advances the handshake, or drains and counts application data once it is finished. Returns
// whether any packet was produced, which tells the pump to expect a reply.
bool FakeDatapod::DriveTls() {
    if (!SSL_is_init_finished(m_ssl)) (void)SSL_do_handshake(m_ssl);
    if (SSL_is_init_finished(m_ssl)) {
        char plain[4096];
        int n = 0;
        while ((n = SSL_read(m_ssl, plain, sizeof plain)) > 0) m_plaintextReceived += static_cast<size_t>(n);
    }
    // Failed TLS calls leave entries in the thread's error queue that would confuse later calls.
    ERR_clear_error();
    bool sent = false;
    // Sets the largest TLS piece per control packet: 3000 waiting bytes leave as 1100, 1100 and
    // 800.
    char records[1100];
    int n = 0;
    while ((n = BIO_read(m_tlsOut, records, sizeof records)) > 0) {
        SendControlPacket(kControl, reinterpret_cast<const uint8_t*>(records), static_cast<size_t>(n));
        sent = true;
    }
    return sent;
}

// Uses up queued acknowledgements and, if asked, a packet id, so each result should be sent once
// and in the order built.
std::string FakeDatapod::BuildPacket(uint8_t opcode, bool withPacketId, const uint8_t* payload, size_t size) {
    std::string packet;
    packet.push_back(static_cast<char>((opcode << 3) | KeyId()));
    packet.append(reinterpret_cast<const char*>(&m_sessionId), 8);
    // Acknowledgements must name the client's session, so they wait until its hard reset has been
    // seen. Those over the cap stay queued.
    const size_t acks = m_clientKnown ? std::min(m_pendingAcks.size(), kMaxAcks) : 0;
    packet.push_back(static_cast<char>(acks));
    for (size_t i = 0; i < acks; ++i) {
        const uint32_t id = m_pendingAcks.front();
        m_pendingAcks.pop_front();
        for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<char>(id >> shift));
    }
    if (acks > 0) packet.append(reinterpret_cast<const char*>(&m_clientSession), 8);
    if (withPacketId) {
        const uint32_t id = m_nextPacketId++;
        for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<char>(id >> shift));
    }
    if (size > 0) packet.append(reinterpret_cast<const char*>(payload), size);
    return packet;
}

void FakeDatapod::SendControlPacket(uint8_t opcode, const uint8_t* payload, size_t size) {
    const std::string packet = BuildPacket(opcode, true, payload, size);
    // The id is already assigned, so holding really reorders: if 5 is held, 6 is sent first and 5
    // right after it. A held packet leaves only when another control packet follows.
    if (m_holdNext && !m_held) {
        m_holdNext = false;
        m_held = packet;
        return;
    }
    SendFrame(packet);
    if (m_held) {
        SendFrame(*m_held);
        m_held.reset();
    }
}

void FakeDatapod::SendFrame(const std::string& packet) {
    // The length prefix has 16 bits, so a larger packet is dropped.
    if (packet.size() > 0xffff) return;
    std::string frame;
    frame.push_back(static_cast<char>(packet.size() >> 8));
    frame.push_back(static_cast<char>(packet.size()));
    frame += packet;
    // Kept whole, prefix included, so that a repeat sends identical bytes.
    m_lastFrame = frame;
    // The count includes the prefix, so a split at 1 cuts the length field itself. The pause gives
    // the tunnel a chance to read the first part alone. A split point beyond the frame is used up
    // without effect.
    if (m_splitAt > 0 && m_splitAt < frame.size()) {
        Write(frame.data(), m_splitAt);
        ::usleep(500);
        Write(frame.data() + m_splitAt, frame.size() - m_splitAt);
    } else {
        Write(frame.data(), frame.size());
    }
    m_splitAt = 0;
}

void FakeDatapod::Write(const char* data, size_t size) {
    while (size > 0 && !m_dead) {
        const ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            m_dead = true;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void FakeDatapod::SendServerReset(const uint8_t* extra, size_t size) {
    // The reset itself takes id 0, leaving 1 for the first TLS packet.
    m_nextPacketId = 0;
    SendControlPacket(kHardResetServer, extra, size);
}

void FakeDatapod::SendAck(const uint8_t* extraIds, size_t size) {
    // Takes whole groups of four bytes, at most eight: 10 bytes give two ids and the last two are
    // ignored.
    for (size_t i = 0; i + 4 <= size && i < 4 * kMaxAcks; i += 4)
        m_pendingAcks.push_back((uint32_t{extraIds[i]} << 24) | (uint32_t{extraIds[i + 1]} << 16) |
                                (uint32_t{extraIds[i + 2]} << 8) | extraIds[i + 3]);
    if (m_pendingAcks.empty()) return;
    SendFrame(BuildPacket(kAck, false, nullptr, 0));
}

void FakeDatapod::SendTlsPlaintext(const std::string& text, size_t pieceSize) {
    // The tunnel's last handshake flight may still be on its way (a loaded machine).
    for (int i = 0; i < 5 && !SSL_in_before(m_ssl) && !SSL_is_init_finished(m_ssl) && !m_dead; ++i) Pump(20);
    // Text is dropped when the handshake has not finished, as there are no keys to seal it with.
    if (!SSL_is_init_finished(m_ssl) || text.empty()) return;
    if (SSL_write(m_ssl, text.data(), static_cast<int>(text.size())) <= 0) {
        ERR_clear_error();
        return;
    }
    // A piece size of 0 would keep the sending loop below from ever advancing.
    pieceSize = std::clamp<size_t>(pieceSize, 1, 16384);
    std::string records;
    char buffer[4096];
    int n = 0;
    while ((n = BIO_read(m_tlsOut, buffer, sizeof buffer)) > 0) records.append(buffer, static_cast<size_t>(n));
    // Cuts the collected records without regard to their borders: 10 bytes in pieces of 4 go out
    // as 4, 4 and 2, each under its own packet id.
    for (size_t at = 0; at < records.size(); at += pieceSize) {
        const size_t piece = std::min(pieceSize, records.size() - at);
        SendControlPacket(kControl, reinterpret_cast<const uint8_t*>(records.data()) + at, piece);
    }
}

void FakeDatapod::SendKeyMethod2(const std::string& options, const uint8_t* trailer, size_t trailerSize) {
    // Four zero bytes, the key method, the datapod's two randoms, the options' length and text
    // (with its NUL), then whatever the datapod adds (user name and password fields, peer info).
    std::string message(5, '\0');
    message[4] = 2;
    // A fixed pattern instead of real randoms keeps this message the same on every run.
    for (int i = 0; i < 64; ++i) message.push_back(static_cast<char>(0x5a ^ i));
    // Counts the closing NUL, so "abc" is announced as 4.
    const size_t length = options.size() + 1;
    message.push_back(static_cast<char>(length >> 8));
    message.push_back(static_cast<char>(length));
    message += options;
    message.push_back('\0');
    message.append(reinterpret_cast<const char*>(trailer), trailerSize);
    SendTlsPlaintext(message);
}

// Skips the TLS layer but keeps a valid header and the next packet id, so the bytes reach the
// tunnel's TLS reader as they are.
void FakeDatapod::SendRawControl(const uint8_t* data, size_t size) { SendControlPacket(kControl, data, size); }

// Only the length prefix is added. The hold is passed by, while a pending split still applies.
void FakeDatapod::SendRawFrame(const uint8_t* data, size_t size) {
    SendFrame(std::string(reinterpret_cast<const char*>(data), size));
}

void FakeDatapod::SendSoftReset(uint8_t keyId) {
    // Set before the packet is built so that it carries the new id. Only three bits fit beside the
    // opcode, so 9 becomes 1.
    m_keyId = static_cast<uint8_t>(keyId & 7);
    m_nextPacketId = 0;
    SendControlPacket(kSoftReset, nullptr, 0);
    NewTlsSession();
}

void FakeDatapod::Repeat() {
    // Writes directly, which leaves a pending split for the next new frame.
    if (!m_lastFrame.empty()) Write(m_lastFrame.data(), m_lastFrame.size());
}

}  // namespace veyra::fuzz
