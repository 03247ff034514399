#pragma once
// Certificate stores on Linux: each keychain path maps to a directory of PEM certificates.

#include <map>
#include <string>
#include <vector>

#include "codesign/CodeSigning.h"

namespace veyra::platform {

class PemDirectoryStore final : public CertificateStore {
public:
    // directories: keychain path -> directory; the empty path is the default search list.
    explicit PemDirectoryStore(std::map<std::string, std::string> directories);

    // The agent's own certificate directory for the default list, locally added machine
    // certificates for "/Library/Keychains/System.keychain", and the system's root certificates
    // for "/System/Library/Keychains/SystemRootCertificates.keychain".
    static std::map<std::string, std::string> DefaultDirectories();

    boost::system::error_code Open(const std::string& keychainPath) override;
    boost::system::error_code Query(const std::string& keychainPath, std::vector<CertificateDer>& out) override;

private:
    std::map<std::string, std::string> m_directories;
};

// Reads every certificate of a PEM file (several may follow each other).
std::vector<CertificateDer> ReadPemCertificates(const std::string& path);

}  // namespace veyra::platform
