/*
 * Reads the certificate names from an executable's signature, compares them with a wanted name or
 * with the running process's own, and looks for an installed certificate by its SHA-1 thumbprint.
 * The signer checks go through GetCertSubjects_dsk, where a set error code means failure; the bool
 * functions turn that into false. The platform services are created on first use and shared behind
 * one mutex, while the process's own names sit in a cache behind another.
 */
#include "util/codesign_us/CodeSigningChecks.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include "codesign/CodeSigning.h"
#include "logging/TraceLog.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::util::crypto {

namespace {

using boost::system::error_code;
using boost::system::system_category;
using logging::eLogError;
using logging::eLogInfo;

// Keychains searched for an installed certificate, in this order; the first is the default search list.
constexpr const char* kKeychains[] = {
    "",
    "/Library/Keychains/System.keychain",
    "/System/Library/Keychains/SystemRootCertificates.keychain",
};

// Guards both pointers below. A null pointer makes the next request create the machine's own
// service; callers get a shared copy, so replacing a service does not destroy one in use.
std::mutex g_servicesMutex;
std::shared_ptr<platform::CodeSigning> g_codeSigning;
std::shared_ptr<platform::CertificateStore> g_store;

std::mutex g_ownNamesMutex;
CertNameSet g_ownNames;

std::shared_ptr<platform::CodeSigning> CodeSigningService() {
    std::lock_guard lock(g_servicesMutex);
    if (!g_codeSigning) g_codeSigning = platform::CreateMachineCodeSigning();
    return g_codeSigning;
}

std::shared_ptr<platform::CertificateStore> StoreService() {
    std::lock_guard lock(g_servicesMutex);
    if (!g_store) g_store = platform::CreateMachineCertificateStore();
    return g_store;
}

}  // namespace

// Nothing goes into the set before the validity check has passed, so an unsigned or invalid file
// adds no names. Names the caller already had there are kept.
error_code GetCertSubjects_dsk(const std::string& path, CertNameSet& names) {
    auto service = CodeSigningService();
    // One static code object, so that the names and the validity come from one read of the signature.
    std::unique_ptr<platform::StaticCode> code;
    // Success without a code object also counts as failure; EINVAL is returned because an empty
    // error code would tell the caller that all went well.
    if (error_code ec = service->CreateStaticCode(path, code); ec || !code) {
        VEYRA_TRACE(eLogError, "SecStaticCodeCreateWithPath failed");
        return ec ? ec : error_code(EINVAL, system_category());
    }
    platform::SigningInformation info;
    if (error_code ec = service->CopySigningInformation(*code, info)) {
        VEYRA_TRACE(eLogError, "SecCodeCopySigningInformation failed");
        return ec;
    }
    if (!info.hasCertificateList) {
        VEYRA_TRACE(eLogError, "Executable is not signed");
        return error_code(EINVAL, system_category());
    }
    std::string failedCheck;
    if (error_code ec = service->CheckValidity(*code, failedCheck)) {
        VEYRA_TRACE(eLogError, "SecStaticCodeCheckValidity failed for %s: %s", path.c_str(), failedCheck.c_str());
        return ec;
    }
    for (const auto& certificate : info.certificates) {
        std::string name;
        if (error_code ec = service->CopyCommonName(certificate, name)) {
            VEYRA_TRACE(eLogError, "SecCertificateCopyCommonName failed");
            return ec;
        }
        VEYRA_TRACE(eLogInfo, "Found \"%s\" for %s", name.c_str(), path.c_str());
        names.insert(std::move(name));
    }
    return {};
}

bool VerifySignerName_dsk(const std::string& path, const std::string& signerName) {
    CertNameSet names;
    if (GetCertSubjects_dsk(path, names)) {
        VEYRA_TRACE(eLogError, "GetCertSubjects_dsk failed to get cert subjects");
        return false;
    }
    if (names.count(signerName) != 0) return true;
    VEYRA_TRACE(eLogError, "%s is not signed by %s", path.c_str(), signerName.c_str());
    return false;
}

bool VerifySignerWithSvcCert_dsk(const std::string& path) {
    CertNameSet names;
    if (GetCertSubjects_dsk(path, names)) {
        VEYRA_TRACE(eLogError, "GetCertSubjects_dsk failed to get cert subjects");
        return false;
    }
    CertNameSet own;
    if (!GetCurrentPidCertSubjects_dsk(own)) return false;
    // Set equality ignores the order and repeats of names but allows no extras: {A, B} against {A,
    // B, C} gives false.
    return names == own;
}

bool GetCurrentPidCertSubjects_dsk(CertNameSet& names) {
    std::string path;
    if (GetPathForCurrentPID_dsk(path)) return false;
    // Held through the first read, so that concurrent callers wait for it instead of reading the
    // signature again. GetCertSubjects_dsk takes the services mutex inside this one; code that
    // took them in the reverse order could deadlock.
    std::lock_guard lock(g_ownNamesMutex);
    if (g_ownNames.empty()) {
        if (GetCertSubjects_dsk(path, g_ownNames)) {
            VEYRA_TRACE(eLogError, "GetCertSubjects_dsk failed to get cert subjects");
            return false;
        }
    }
    names = g_ownNames;
    return true;
}

bool CheckCertExists_dsk(const std::vector<uint8_t>& thumbprint) {
    // The comparison below reads 20 bytes, the length of a SHA-1 digest, so a shorter thumbprint
    // is refused here.
    if (thumbprint.size() < 20) return false;
    auto store = StoreService();
    // A keychain that cannot be opened or queried is logged and passed over, so a match in a later
    // one is still found.
    for (const char* keychain : kKeychains) {
        const std::string path = keychain;
        if (!path.empty()) {
            if (error_code ec = store->Open(path)) {
                VEYRA_TRACE(eLogError, "Unable to open keychain: %s, error = %d", path.c_str(), ec.value());
                continue;
            }
        }
        std::vector<platform::CertificateDer> certificates;
        if (error_code ec = store->Query(path, certificates)) {
            VEYRA_TRACE(eLogError, "Unable to query keychain: %s, error = %d", path.c_str(), ec.value());
            continue;
        }
        for (const auto& der : certificates) {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20) continue;
            if (std::memcmp(digest, thumbprint.data(), 20) == 0) return true;
        }
    }
    return false;
}

bool CheckCertExists_dsk(const std::string& thumbprint) {
    std::istringstream in(thumbprint);
    std::vector<uint8_t> bytes;
    for (std::string token; in >> token;) {
        std::string digits = token;
        // The prefix goes first, then the leading zeros, so that the length limit counts
        // significant digits: 0x0A becomes A, worth 10, and 00 becomes 0. A bare 0x is left as x
        // and fails as a non-digit.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
        while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
        if (digits.empty() || digits.size() > 8) return false;
        unsigned long value = 0;
        for (char c : digits) {
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return false;
            value = value * 16 + static_cast<unsigned long>(digit);
        }
        if (value > 0x7FFFFFFFul) return false;  // too large for a 32-bit signed integer
        bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    }
    return CheckCertExists_dsk(bytes);
}

void SetCodeSigningServices(std::shared_ptr<platform::CodeSigning> codeSigning,
                            std::shared_ptr<platform::CertificateStore> store) {
    // Names already cached for the running process are not cleared here; they stay until
    // ResetCurrentPidCertCache.
    std::lock_guard lock(g_servicesMutex);
    g_codeSigning = std::move(codeSigning);
    g_store = std::move(store);
}

void ResetCurrentPidCertCache() {
    std::lock_guard lock(g_ownNamesMutex);
    g_ownNames.clear();
}

}  // namespace veyra::util::crypto
