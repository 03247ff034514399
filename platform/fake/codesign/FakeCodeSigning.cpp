#include "fake/codesign/FakeCodeSigning.h"

#include <cerrno>

namespace veyra::platform {

using boost::system::error_code;
using boost::system::system_category;

void FakeCodeSigning::SetExecutable(const std::string& path, Executable executable) {
    std::lock_guard lock(m_mutex);
    m_executables[path] = std::move(executable);
}

std::vector<std::string> FakeCodeSigning::Calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

error_code FakeCodeSigning::CreateStaticCode(const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("static code " + path);
    const auto it = m_executables.find(path);
    if (it == m_executables.end() || !it->second.exists) return error_code(ENOENT, system_category());
    return {};
}

error_code FakeCodeSigning::CopySigningInformation(const std::string& path, SigningInformation& out) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("signing information " + path);
    out = SigningInformation{};
    const auto it = m_executables.find(path);
    if (it == m_executables.end()) return error_code(ENOENT, system_category());
    out.hasCertificateList = it->second.signedFile;
    if (it->second.signedFile)
        for (const auto& name : it->second.commonNames) out.certificates.emplace_back(name.begin(), name.end());
    return {};
}

error_code FakeCodeSigning::CheckValidity(const std::string& path, std::string& failedCheck) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("check validity " + path);
    const auto it = m_executables.find(path);
    if (it == m_executables.end() || !it->second.valid) {
        failedCheck = "signature verification";
        return error_code(EBADMSG, system_category());
    }
    return {};
}

error_code FakeCodeSigning::CopyCommonName(const CertificateDer& certificate, std::string& out) {
    std::lock_guard lock(m_mutex);
    out.assign(certificate.begin(), certificate.end());
    m_calls.push_back("common name " + out);
    if (out.empty()) return error_code(ENOENT, system_category());
    return {};
}

void FakeCertificateStore::AddStore(const std::string& keychainPath) {
    std::lock_guard lock(m_mutex);
    m_stores[keychainPath];
}

void FakeCertificateStore::AddCertificate(const std::string& keychainPath, CertificateDer certificate) {
    std::lock_guard lock(m_mutex);
    m_stores[keychainPath].push_back(std::move(certificate));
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
    if (it == m_stores.end() || it->second.empty()) return error_code(ENOENT, system_category());
    out = it->second;
    return {};
}

}  // namespace veyra::platform
