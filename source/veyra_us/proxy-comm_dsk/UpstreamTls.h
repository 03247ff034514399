#pragma once
// The accelerated bridge over TLS to the concentrator: TLS 1.2 at least, the server name sent,
// and a certificate chain that the trusted roots vouch for, issued to one of the service's names.

#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "veyra_us/proxy-comm_dsk/Bridge.h"

namespace veyra::proxycomm {

struct OpenSSLDeleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

// Adds the trusted roots to the context's store: the roots file the agent was given for its own
// HTTPS connections (VEYRA_TRUSTED_ROOTS), else the system's trust store. The roots are read once
// per file and shared by the connections. Agent errors 36 (no context or store) and 20 (no roots).
[[nodiscard]] boost::system::error_code AddRootCertificatesFromSystem(boost::asio::ssl::context& context);

// Whether a certificate name is one of the domains or a name below one ("*.domain" included).
bool MatchesServiceDomain(std::string_view name, const std::vector<std::string>& domains);

class SSLTcpBridge : public PlainTcpBridge {
public:
    SSLTcpBridge(BridgeHandoff&& handoff, std::shared_ptr<const BridgeEnvironment> environment);
    void Init() override;

protected:
    void HandleUpstreamConnect(const boost::system::error_code& error) override;
    void StartUpstream() override;
    void StartUpstreamWrite(const std::vector<boost::asio::const_buffer>& pieces, std::size_t total) override;
    boost::asio::ip::tcp::socket& GetUpstreamSocket() override { return m_sslStream.next_layer(); }
    bool UpstreamProtected() const override { return true; }

    void HandleHandshake(const boost::system::error_code& error);
    bool VerifyCertificate(bool preverified, boost::asio::ssl::verify_context& context);

    boost::asio::ssl::context m_sslContext;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> m_sslStream;
    std::string m_writeScratch;  // the pieces of one write as one TLS record
    bool m_handshakeDone = false;
};

}  // namespace veyra::proxycomm
