/*
 * Builds the TLS engine behind its abstract interface: both Create overloads end in one
 * SSLConnectionImpl, the shorter one with default trust anchors, and the base constructor copies
 * the accepted names for the certificate check.
 */
#include "util/tls_us/SSLConnection.h"

#include "util/tls_us/SSLConnectionImpl.h"

namespace veyra::util::crypto {

SSLConnection::SSLConnection(const std::vector<std::string>& serverNames) : m_serverNames(serverNames) {}

SSLConnection::~SSLConnection() = default;

std::unique_ptr<SSLConnection> SSLConnection::Create(const std::vector<std::string>& serverNames) {
    return Create(serverNames, TlsTrustAnchors{});
}

std::unique_ptr<SSLConnection> SSLConnection::Create(const std::vector<std::string>& serverNames,
                                                     const TlsTrustAnchors& trustAnchors) {
    return std::make_unique<SSLConnectionImpl>(serverNames, trustAnchors);
}

}  // namespace veyra::util::crypto
