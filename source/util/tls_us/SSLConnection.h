#pragma once
// The TLS engine of the tunnel's control channel. The tunnel opens no TLS socket: it hands the
// engine the TLS records that arrive in its control packets and sends, in control packets, the
// records that the engine produces. The engine does the client side of the handshake, the
// certificate checks and the record protection.

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <vector>

#include "util/buffer_us/AutoBuffer.h"

namespace veyra::util::crypto {

// Where the engine finds the certificates it trusts. Both empty: the system's trust store.
struct TlsTrustAnchors {
    std::string caFile;          // a PEM file of trusted certificates
    std::string caDirectory;     // a directory of hashed PEM certificates
    int maxProtocolVersion = 0;  // highest TLS version offered (TLS1_2_VERSION caps at 1.2); 0: no cap
};

class SSLConnection {
public:
    // One engine per tunnel. The accepted server names are host names or, written with a leading
    // dot, domains whose every host is accepted (".dp.example.com").
    static std::unique_ptr<SSLConnection> Create(const std::vector<std::string>& serverNames);
    static std::unique_ptr<SSLConnection> Create(const std::vector<std::string>& serverNames,
                                                 const TlsTrustAnchors& trustAnchors);

    virtual ~SSLConnection();
    SSLConnection(const SSLConnection&) = delete;
    SSLConnection& operator=(const SSLConnection&) = delete;

    // Drops any session and prepares a new client session (not started). With
    // acceptAnyCertificate set the server's certificate is neither name- nor chain-checked.
    [[nodiscard]] virtual boost::system::error_code Initialize(bool acceptAnyCertificate) = 0;
    // Starts the handshake; the client's first flight is then ready for ReadTlsRecords.
    [[nodiscard]] virtual bool Connect(boost::system::error_code& error) = 0;
    // Drops the session; always true and clears the error. final marks the engine as closing.
    virtual bool Disconnect(boost::system::error_code& error, bool final) = 0;
    // Replaces the buffer with the records waiting to be sent (empty when there are none).
    // Without a started session it returns true and leaves buffer and error untouched.
    [[nodiscard]] virtual bool ReadTlsRecords(AutoBuffer& records, boost::system::error_code& error) = 0;
    // In: plaintext; out: the records to send (any handshake records still waiting come first).
    [[nodiscard]] virtual bool PreparePacketMessage(AutoBuffer& data, boost::system::error_code& error) = 0;
    // In: records from the server; out: the plaintext they carried (empty during the handshake).
    [[nodiscard]] virtual bool ProcessPacketMessage(AutoBuffer& data, boost::system::error_code& error) = 0;
    // True once the handshake has completed.
    virtual bool IsConnected() const = 0;
    // True when the server's certificate of the last handshake passed every check (names and
    // chain). With acceptAnyCertificate the checks still run, only without ending the handshake,
    // so that a caller can withhold secrets from a server whose certificate did not verify.
    virtual bool IsPeerVerified() const = 0;

protected:
    explicit SSLConnection(const std::vector<std::string>& serverNames);

    // The accepted server names, as given to Create.
    std::vector<std::string> m_serverNames;
};

}  // namespace veyra::util::crypto
