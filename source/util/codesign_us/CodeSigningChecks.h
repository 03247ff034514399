#pragma once
// Who signed an executable, and whether a certificate is installed on the machine.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace veyra::platform {
class CodeSigning;
class CertificateStore;
}  // namespace veyra::platform

namespace veyra::util::crypto {

using CertNameSet = std::unordered_set<std::string>;

// Adds the common names of the certificates of the executable's signature to `names`.
[[nodiscard]] boost::system::error_code GetCertSubjects_dsk(const std::string& path, CertNameSet& names);
// True when one of the signature's certificates has exactly the given common name.
bool VerifySignerName_dsk(const std::string& path, const std::string& signerName);
// True when the executable is signed with the same certificates as the running agent.
bool VerifySignerWithSvcCert_dsk(const std::string& path);
// The running process's certificate names, read once and then served from a cache.
bool GetCurrentPidCertSubjects_dsk(CertNameSet& names);
// True when a certificate with the SHA-1 thumbprint (first 20 bytes) is in one of the keychains.
bool CheckCertExists_dsk(const std::vector<uint8_t>& thumbprint);
// The same with the thumbprint as white-space-separated hexadecimal byte values.
bool CheckCertExists_dsk(const std::string& thumbprint);

// The services behind these checks; by default the Linux ones over the agent's data directory.
void SetCodeSigningServices(std::shared_ptr<platform::CodeSigning> codeSigning,
                            std::shared_ptr<platform::CertificateStore> store);
// Empties the running process's cached names (for tests that change the process's signature).
void ResetCurrentPidCertCache();

}  // namespace veyra::util::crypto
