#pragma once
// The datapod's side of one tunnel's TCP connection, in process, for the control-channel fuzz
// target: the control packets' framing, acknowledgements and packet ids, and a real OpenSSL TLS
// server with a certificate made at start-up. It answers what the tunnel sends (acknowledgements,
// the TLS handshake) and sends what the fuzz input asks for, in whatever order.
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace veyra::fuzz {

// A CA and a server certificate it signed (EC P-256), made once per process; the CA certificate
// is written to a temporary file for the tunnel's trust anchors and removed at exit.
class DatapodPki {
public:
    static const DatapodPki& Get();
    static constexpr const char* kServerName = "datapod.fuzz.test";
    const std::string& CaFile() const { return m_caFile; }
    SSL_CTX* ServerContext() const { return m_context; }

private:
    DatapodPki();
    std::string m_caFile;
    SSL_CTX* m_context = nullptr;
};

class FakeDatapod {
public:
    // Takes the accepted connection (closed with the object).
    explicit FakeDatapod(int fd);
    ~FakeDatapod();
    FakeDatapod(const FakeDatapod&) = delete;
    FakeDatapod& operator=(const FakeDatapod&) = delete;

    // Reads what the tunnel sends: up to firstWaitMs for its first bytes, then until it is quiet.
    // Acknowledgements are queued, TLS records go to the server engine, whose answers (handshake
    // records) are sent at once.
    void Pump(int firstWaitMs);
    // False once the connection is gone.
    bool Alive() const { return !m_dead; }

    // What the fuzz input sends. Key ids and packet ids follow the current key generation unless
    // wrongKey asks for the next one's (a late or early packet).
    void SendServerReset(const uint8_t* extra, size_t size);
    void SendAck(const uint8_t* extraIds, size_t size);
    // Plaintext through the TLS server (dropped when its handshake does not finish), in control
    // packets of at most pieceSize TLS bytes.
    void SendTlsPlaintext(const std::string& text, size_t pieceSize = 1100);
    void SendKeyMethod2(const std::string& options, const uint8_t* trailer, size_t trailerSize);
    // Bytes as the payload of one control packet (raw TLS records) or as a whole frame.
    void SendRawControl(const uint8_t* data, size_t size);
    void SendRawFrame(const uint8_t* data, size_t size);
    // A renegotiation started by the datapod: its soft reset under the next key id and a fresh
    // TLS session.
    void SendSoftReset(uint8_t keyId);
    // The next control packet is held back and sent after the one that follows it.
    void HoldNext() { m_holdNext = true; }
    // The last frame again.
    void Repeat();
    // The next frame goes out in two writes, split after that many bytes.
    void SplitNext(size_t at) { m_splitAt = at; }
    void UseWrongKey(bool wrong) { m_wrongKey = wrong; }
    // Plaintext bytes the TLS server has read from the tunnel.
    size_t PlaintextReceived() const { return m_plaintextReceived; }

private:
    void NewTlsSession();
    void HandleFrame(const uint8_t* frame, size_t size);
    void FeedTls();
    // Runs the server engine and sends what it produced; true when it sent something.
    bool DriveTls();
    std::string BuildPacket(uint8_t opcode, bool withPacketId, const uint8_t* payload, size_t size);
    void SendControlPacket(uint8_t opcode, const uint8_t* payload, size_t size);
    void SendFrame(const std::string& packet);
    void Write(const char* data, size_t size);
    uint8_t KeyId() const { return m_wrongKey ? static_cast<uint8_t>((m_keyId + 1) & 7) : m_keyId; }

    int m_fd;
    bool m_dead = false;
    std::string m_received;
    uint64_t m_sessionId = 0x8877665544332211ull;
    uint64_t m_clientSession = 0;
    bool m_clientKnown = false;
    uint8_t m_keyId = 0;
    uint32_t m_nextPacketId = 0;
    std::deque<uint32_t> m_pendingAcks;
    uint32_t m_nextClientPacketId = 1;
    std::map<uint32_t, std::string> m_clientControl;
    SSL* m_ssl = nullptr;
    BIO* m_tlsIn = nullptr;
    BIO* m_tlsOut = nullptr;
    size_t m_plaintextReceived = 0;
    bool m_holdNext = false;
    std::optional<std::string> m_held;
    std::string m_lastFrame;
    size_t m_splitAt = 0;
    bool m_wrongKey = false;
};

}  // namespace veyra::fuzz
