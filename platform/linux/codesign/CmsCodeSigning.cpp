#include "linux/codesign/CmsCodeSigning.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// clang-format off
#include <openssl/bio.h>
#include <openssl/pem.h>  // before cms.h, which declares its PEM functions only then
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "fd/UniqueFd.h"
#include "linux/codesign/CmsSupport.h"
#include "linux/codesign/PemDirectoryStore.h"
#include "paths/PathResolver.h"

namespace veyra::platform {

namespace {

using boost::system::error_code;
using boost::system::system_category;
using namespace cms;

// The executable and its signature as read once when the object was made.
struct CmsStaticCode final : StaticCode {
    std::string path;
    // Reading "<path>.sig": ENOENT when the executable carries no signature.
    error_code readError;
    std::string signature;
};

// Reads a signature file: never through a symbolic link, never blocking on a FIFO or device, a
// regular file of at most `limit` bytes.
error_code ReadSignatureFile(const std::string& path, std::size_t limit, std::string& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return error_code(errno, system_category());
    UniqueFd closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return error_code(errno, system_category());
    if (!S_ISREG(st.st_mode)) return error_code(EINVAL, system_category());
    if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > limit) return error_code(EFBIG, system_category());
    // The file may grow while it is read: read at most one byte past the limit to see that.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t length = 0;
    for (;;) {
        if (length == bytes.size()) {
            if (bytes.size() > limit) return error_code(EFBIG, system_category());
            bytes.resize(std::min(bytes.size() * 2, limit + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + length, bytes.size() - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return error_code(errno, system_category());
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
    }
    if (length > limit) return error_code(EFBIG, system_category());
    bytes.resize(length);
    out = std::move(bytes);
    return {};
}

// Every PEM certificate of the directory, as trust anchors. Never throws.
std::unique_ptr<X509_STORE, StoreFree> LoadTrustStore(const std::string& directory, size_t& anchors) {
    anchors = 0;
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store) return store;
    // Signing certificates may carry the code-signing purpose: accept any purpose, the chain decides.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    std::error_code fsError;
    std::filesystem::directory_iterator entries(directory, fsError);
    for (; !fsError && entries != std::filesystem::directory_iterator(); entries.increment(fsError)) {
        std::error_code typeError;
        if (!entries->is_regular_file(typeError)) continue;
        for (const auto& der : ReadPemCertificates(entries->path().string())) {
            const unsigned char* p = der.data();
            std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
            if (cert && X509_STORE_add_cert(store.get(), cert.get()) == 1) ++anchors;
            ERR_clear_error();
        }
    }
    return store;
}

bool AppendDer(X509* cert, std::vector<CertificateDer>& out) {
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) return false;
    CertificateDer der(static_cast<size_t>(length));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    out.push_back(std::move(der));
    return true;
}

}  // namespace

CmsCodeSigning::CmsCodeSigning(std::string trustAnchorDirectory)
    : m_trustAnchorDirectory(std::move(trustAnchorDirectory)) {}

std::string CmsCodeSigning::DefaultTrustAnchorDirectory() { return DataDirectory() + "/TrustAnchors"; }

error_code CmsCodeSigning::CreateStaticCode(const std::string& path, std::unique_ptr<StaticCode>& out) {
    out.reset();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return error_code(errno, system_category());
    if (!S_ISREG(st.st_mode)) return error_code(EINVAL, system_category());
    auto code = std::make_unique<CmsStaticCode>();
    code->path = path;
    // A signature that cannot be read is reported by the step that needs it.
    code->readError = ReadSignatureFile(path + ".sig", kMaxSignatureSize, code->signature);
    out = std::move(code);
    return {};
}

error_code CmsCodeSigning::CopySigningInformation(const StaticCode& staticCode, SigningInformation& out) {
    out = SigningInformation{};
    const auto* code = dynamic_cast<const CmsStaticCode*>(&staticCode);
    if (code == nullptr) return error_code(EINVAL, system_category());
    if (code->readError == boost::system::errc::no_such_file_or_directory) return {};  // no certificate list
    if (code->readError) return code->readError;
    auto cms = ParseSignature(code->signature);
    if (!cms) {
        ERR_clear_error();
        return error_code(EBADMSG, system_category());
    }
    std::unique_ptr<STACK_OF(X509), CertStackFree> certs(CMS_get1_certs(cms.get()));
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    out.hasCertificateList = certs != nullptr && signers != nullptr && sk_CMS_SignerInfo_num(signers) > 0;
    if (!out.hasCertificateList) return {};
    // The names that count are those of each signer's chain as built up to a trust anchor, never
    // whatever else the signature happens to carry: a bundled copy of another vendor's certificate
    // must not lend its name. A signer whose chain does not build contributes only its own
    // certificate, and the validity check then refuses the file.
    size_t anchors = 0;
    auto store = LoadTrustStore(m_trustAnchorDirectory, anchors);
    for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, i);
        X509* signerCert = nullptr;
        for (int c = 0; c < sk_X509_num(certs.get()) && !signerCert; ++c)
            if (CMS_SignerInfo_cert_cmp(signer, sk_X509_value(certs.get(), c)) == 0)
                signerCert = sk_X509_value(certs.get(), c);
        if (!signerCert) continue;
        bool chained = false;
        if (store && anchors > 0) {
            std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                                    X509_STORE_CTX_free);
            if (context && X509_STORE_CTX_init(context.get(), store.get(), signerCert, certs.get()) == 1 &&
                X509_verify_cert(context.get()) == 1) {
                std::unique_ptr<STACK_OF(X509), CertStackFree> chain(X509_STORE_CTX_get1_chain(context.get()));
                chained = chain != nullptr;
                for (int c = 0; chained && c < sk_X509_num(chain.get()); ++c)
                    if (!AppendDer(sk_X509_value(chain.get(), c), out.certificates))
                        return error_code(EBADMSG, system_category());
            }
        }
        ERR_clear_error();
        if (!chained && !AppendDer(signerCert, out.certificates)) return error_code(EBADMSG, system_category());
    }
    return {};
}

error_code CmsCodeSigning::CheckValidity(const StaticCode& staticCode, std::string& failedCheck) {
    const auto* code = dynamic_cast<const CmsStaticCode*>(&staticCode);
    if (code == nullptr) return error_code(EINVAL, system_category());
    if (code->readError) {
        failedCheck = "signature unreadable: " + code->readError.message();
        return code->readError;
    }
    auto cms = ParseSignature(code->signature);
    if (!cms) {
        failedCheck = "signature malformed";
        ERR_clear_error();
        return error_code(EBADMSG, system_category());
    }
    size_t anchors = 0;
    auto store = LoadTrustStore(m_trustAnchorDirectory, anchors);
    if (!store) return error_code(ENOMEM, system_category());
    if (anchors == 0) {
        failedCheck = "no trust anchor in " + m_trustAnchorDirectory;
        return error_code(ENOENT, system_category());
    }
    std::unique_ptr<BIO, BioFree> content(BIO_new_file(code->path.c_str(), "rb"));
    if (!content) {
        failedCheck = "executable unreadable";
        ERR_clear_error();
        return error_code(EIO, system_category());
    }
    return VerifyForCodeSigning(cms.get(), store.get(), content.get(), failedCheck);
}

error_code CmsCodeSigning::CopyCommonName(const CertificateDer& certificate, std::string& out) {
    const unsigned char* p = certificate.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(certificate.size())));
    if (!cert) {
        ERR_clear_error();
        return error_code(EBADMSG, system_category());
    }
    X509_NAME* subject = X509_get_subject_name(cert.get());
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return error_code(ENOENT, system_category());
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) {
        ERR_clear_error();
        return error_code(EILSEQ, system_category());
    }
    out.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return {};
}

std::shared_ptr<CodeSigning> CreateMachineCodeSigning() {
    return std::make_shared<CmsCodeSigning>(CmsCodeSigning::DefaultTrustAnchorDirectory());
}

std::shared_ptr<CertificateStore> CreateMachineCertificateStore() {
    return std::make_shared<PemDirectoryStore>(PemDirectoryStore::DefaultDirectories());
}

}  // namespace veyra::platform
