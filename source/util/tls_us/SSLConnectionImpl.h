#pragma once
// OpenSSL client session driven through two memory BIOs: records from the server are written into
// the inbound BIO, records the client produces are taken out of the outbound BIO. All TLS work
// happens on the calling thread, inside the operation that needs it.

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>

#include "util/tls_us/SSLConnection.h"

namespace veyra::util::crypto {

class SSLConnectionImpl final : public SSLConnection {
public:
    SSLConnectionImpl(const std::vector<std::string>& serverNames, const TlsTrustAnchors& trustAnchors);
    ~SSLConnectionImpl() override;

    [[nodiscard]] boost::system::error_code Initialize(bool acceptAnyCertificate) override;
    [[nodiscard]] bool Connect(boost::system::error_code& error) override;
    bool Disconnect(boost::system::error_code& error, bool final) override;
    [[nodiscard]] bool ReadTlsRecords(AutoBuffer& records, boost::system::error_code& error) override;
    [[nodiscard]] bool PreparePacketMessage(AutoBuffer& data, boost::system::error_code& error) override;
    [[nodiscard]] bool ProcessPacketMessage(AutoBuffer& data, boost::system::error_code& error) override;
    bool IsConnected() const override;
    bool IsPeerVerified() const override;

private:
    // Under the operation lock.
    void DisconnectLocked();
    bool ReadTlsRecordsLocked(AutoBuffer& records, boost::system::error_code& error);
    // Moves the client's pending outbound records into the buffer, wiping what it held.
    void DrainOutbound(AutoBuffer& records);
    // Runs the handshake as far as the records received allow; false on a fatal failure.
    bool AdvanceHandshake();
    // Reads all plaintext that the received records carry; false on a fatal failure.
    bool ReadPlaintext(AutoBuffer& plaintext);
    // Records a fatal session failure as the session's error (unless a rejected certificate
    // caused it) and logs it.
    void RecordSessionFailure(int sslError, const char* operation);
    // The result of an operation: the session's error first, then the certificate error.
    bool Result(bool includeSessionError, boost::system::error_code& error) const;

    // Certificate check, run by OpenSSL inside the handshake.
    static int VerifyCallback(X509_STORE_CTX* store, void* self);
    bool VerifyTlsCertificates(X509_STORE_CTX* store);
    // The checks themselves: names, then chain; true when the certificate passes them. Without
    // trace they run silently (the certificate is accepted whatever they find).
    bool CheckServerCertificate(X509_STORE_CTX* store, bool trace);
    void SetCertificateError();

    const TlsTrustAnchors m_trustAnchors;
    std::atomic<bool> m_acceptAnyCertificate{false};
    std::atomic<bool> m_peerVerified{false};

    std::mutex m_operationLock;  // serialises every operation
    SSL_CTX* m_context = nullptr;
    SSL* m_session = nullptr;  // owns both memory BIOs
    BIO* m_inbound = nullptr;
    BIO* m_outbound = nullptr;
    bool m_started = false;  // Connect ran on this session
    std::atomic<bool> m_connected{false};

    mutable std::mutex m_errorLock;  // leaf lock: guards the two errors below
    boost::system::error_code m_sessionError;
    boost::system::error_code m_certificateError;

    std::atomic<bool> m_closing{false};
};

}  // namespace veyra::util::crypto
