#pragma once
// The services behind the agent's code-signing and certificate checks: a signature's certificate
// list and validity for an executable, a certificate's common name, and certificate stores
// ("keychains") that can be opened by path and queried.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veyra::platform {

using CertificateDer = std::vector<uint8_t>;

struct SigningInformation {
    // False when the executable carries no signature at all.
    bool hasCertificateList = false;
    // The signature's certificates in the order the signature lists them (leaf first when it does).
    std::vector<CertificateDer> certificates;
};

// A static code object: an executable with its signature as read once when the object was made, so
// that the signing information and the validity check judge the same signature. Only the service
// that made an object can use it.
class StaticCode {
public:
    virtual ~StaticCode() = default;
};

class CodeSigning {
public:
    virtual ~CodeSigning() = default;
    // Makes the static code object for the executable at the path.
    virtual boost::system::error_code CreateStaticCode(const std::string& path, std::unique_ptr<StaticCode>& out) = 0;
    // The signing information of the executable.
    virtual boost::system::error_code CopySigningInformation(const StaticCode& code, SigningInformation& out) = 0;
    // Checks that the signature is intact, covers the file as it is now, chains to a trusted anchor
    // and is made with a certificate meant for code signing. On failure `failedCheck` names what failed.
    virtual boost::system::error_code CheckValidity(const StaticCode& code, std::string& failedCheck) = 0;
    // The UTF-8 common name of a certificate's subject.
    virtual boost::system::error_code CopyCommonName(const CertificateDer& certificate, std::string& out) = 0;
};

class CertificateStore {
public:
    virtual ~CertificateStore() = default;
    // Opens the store named by a keychain path.
    virtual boost::system::error_code Open(const std::string& keychainPath) = 0;
    // Every certificate of the store named by the path; an empty path means the default search list.
    // Finding nothing is an error, as for the platform's query.
    virtual boost::system::error_code Query(const std::string& keychainPath, std::vector<CertificateDer>& out) = 0;
};

// The machine's own services, defined by the implementation the program is linked with: signatures
// checked against the trust anchors of the data directory, and the machine's certificate stores.
std::shared_ptr<CodeSigning> CreateMachineCodeSigning();
std::shared_ptr<CertificateStore> CreateMachineCertificateStore();

}  // namespace veyra::platform
