#pragma once
// Server-name rules of the tunnel's TLS engine and the names it reads from a certificate.

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::util::crypto {

// True when the name is one of the accepted names, or lies in an accepted domain written with a
// leading dot (".dp.example.com" accepts "pod1.dp.example.com" but neither "dp.example.com" nor
// "xdp.example.com"). Letter case does not matter; an empty name never matches.
bool MatchesServerName(const std::vector<std::string>& acceptedNames, std::string_view name);

// The certificate's subject summary: its first DNS name, or its common name when it lists none.
// Trimmed of white space; empty when it has neither.
std::string CertificateSubjectSummary(X509* certificate);

// The common name of the certificate's subject, trimmed; nothing when it has no readable one
// (missing, not convertible to UTF-8, or holding a NUL character).
std::optional<std::string> CertificateCommonName(X509* certificate);

}  // namespace veyra::util::crypto
