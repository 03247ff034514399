/*
 * Keeps executables and certificate stores in maps a test fills, and answers the signing and store
 * queries from them without reading any file or doing any cryptography. A check starts with
 * CreateStaticCode, whose object carries its own copy of the description into the
 * signing-information and validity calls. The certificates handed out there go back into
 * CopyCommonName, which turns their bytes into text again. Each class guards its maps and call log
 * with its own mutex.
 */
#include "fake/codesign/FakeCodeSigning.h"

#include <cerrno>

namespace veyra::platform {

using boost::system::error_code;
using boost::system::system_category;

namespace {
struct FakeStaticCode final : StaticCode {
    std::string path;
    FakeCodeSigning::Executable executable;
};
}  // namespace

void FakeCodeSigning::SetExecutable(const std::string& path, Executable executable) {
    std::lock_guard lock(m_mutex);
    m_executables[path] = std::move(executable);
}

std::vector<std::string> FakeCodeSigning::Calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

error_code FakeCodeSigning::CreateStaticCode(const std::string& path, std::unique_ptr<StaticCode>& out) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("static code " + path);
    // Cleared before the lookup, so a failed call never leaves the caller holding an earlier
    // object.
    out.reset();
    const auto it = m_executables.find(path);
    if (it == m_executables.end() || !it->second.exists) return error_code(ENOENT, system_category());
    auto code = std::make_unique<FakeStaticCode>();
    code->path = path;
    // A copy, so a later SetExecutable for the same path does not change what this object reports.
    code->executable = it->second;
    out = std::move(code);
    return {};
}

error_code FakeCodeSigning::CopySigningInformation(const StaticCode& staticCode, SigningInformation& out) {
    out = SigningInformation{};
    const auto* code = dynamic_cast<const FakeStaticCode*>(&staticCode);
    // An object made by another service is refused before anything is recorded, so the call leaves
    // no line in the log.
    if (code == nullptr) return error_code(EINVAL, system_category());
    std::lock_guard lock(m_mutex);
    m_calls.push_back("signing information " + code->path);
    out.hasCertificateList = code->executable.signedFile;
    if (code->executable.signedFile)
        for (const auto& name : code->executable.commonNames) out.certificates.emplace_back(name.begin(), name.end());
    return {};
}

error_code FakeCodeSigning::CheckValidity(const StaticCode& staticCode, std::string& failedCheck) {
    const auto* code = dynamic_cast<const FakeStaticCode*>(&staticCode);
    if (code == nullptr) return error_code(EINVAL, system_category());
    std::lock_guard lock(m_mutex);
    m_calls.push_back("check validity " + code->path);
    // Only the valid flag decides here; signedFile is not consulted, so a test that wants an
    // unsigned executable to fail this check clears valid too. failedCheck is written only on this
    // failure.
    if (!code->executable.valid) {
        failedCheck = "signature verification";
        return error_code(EBADMSG, system_category());
    }
    return {};
}

error_code FakeCodeSigning::CopyCommonName(const CertificateDer& certificate, std::string& out) {
    std::lock_guard lock(m_mutex);
    // Reverses the encoding of CopySigningInformation: the name "Acme" went out as 4 bytes and
    // comes back as "Acme". An empty certificate is recorded, then fails with ENOENT.
    out.assign(certificate.begin(), certificate.end());
    m_calls.push_back("common name " + out);
    if (out.empty()) return error_code(ENOENT, system_category());
    return {};
}

void FakeCertificateStore::AddStore(const std::string& keychainPath) {
    std::lock_guard lock(m_mutex);
    // Indexing creates an empty store and leaves an existing one as it is.
    m_stores[keychainPath];
}

std::vector<std::string> FakeCertificateStore::Calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

error_code FakeCertificateStore::Open(const std::string& keychainPath) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("open " + keychainPath);
    if (m_stores.count(keychainPath) == 0) return error_code(ENOENT, system_category());
    return {};
}

error_code FakeCertificateStore::Query(const std::string& keychainPath, std::vector<CertificateDer>& out) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("query " + (keychainPath.empty() ? std::string("<default>") : keychainPath));
    out.clear();
    const auto it = m_stores.find(keychainPath);
    // A store that exists but is empty fails like an unknown one, so a path can succeed in Open
    // and still give ENOENT here.
    if (it == m_stores.end() || it->second.empty()) return error_code(ENOENT, system_category());
    out = it->second;
    return {};
}

}  // namespace veyra::platform
