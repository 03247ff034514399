#pragma once
// In-memory code-signing services for tests: executables and stores are described by the test,
// and every call is recorded as a line of text.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "codesign/CodeSigning.h"

namespace veyra::platform {

class FakeCodeSigning final : public CodeSigning {
public:
    struct Executable {
        bool exists = true;
        bool signedFile = true;
        bool valid = true;
        // Common names stand in for certificates: each "certificate" is the bytes of its name.
        std::vector<std::string> commonNames;
    };

    void SetExecutable(const std::string& path, Executable executable);
    std::vector<std::string> Calls() const;

    // The object keeps the executable as described when it was made.
    boost::system::error_code CreateStaticCode(const std::string& path, std::unique_ptr<StaticCode>& out) override;
    boost::system::error_code CopySigningInformation(const StaticCode& code, SigningInformation& out) override;
    boost::system::error_code CheckValidity(const StaticCode& code, std::string& failedCheck) override;
    boost::system::error_code CopyCommonName(const CertificateDer& certificate, std::string& out) override;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Executable> m_executables;
    std::vector<std::string> m_calls;
};

class FakeCertificateStore final : public CertificateStore {
public:
    // A store that opens; an unknown path does not.
    void AddStore(const std::string& keychainPath);
    std::vector<std::string> Calls() const;

    boost::system::error_code Open(const std::string& keychainPath) override;
    boost::system::error_code Query(const std::string& keychainPath, std::vector<CertificateDer>& out) override;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<CertificateDer>> m_stores;
    std::vector<std::string> m_calls;
};

}  // namespace veyra::platform
