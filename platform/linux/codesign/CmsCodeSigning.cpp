#include "linux/codesign/CmsCodeSigning.h"

#include <openssl/bio.h>
#include <openssl/pem.h>  // before cms.h, which declares its PEM functions only then
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "linux/codesign/PemDirectoryStore.h"
#include "paths/PathResolver.h"

namespace veyra::platform {

namespace {

using boost::system::error_code;
using boost::system::system_category;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct CertStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

std::string LastOpenSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::unique_ptr<CMS_ContentInfo, CmsFree> ParseSignature(const std::string& bytes) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return nullptr;
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_bio(bio.get(), nullptr));
    if (!cms) {
        ERR_clear_error();
        BIO_reset(bio.get());
        cms.reset(PEM_read_bio_CMS(bio.get(), nullptr, nullptr, nullptr));
    }
    return cms;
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

error_code CmsCodeSigning::CreateStaticCode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return error_code(errno, system_category());
    if (!S_ISREG(st.st_mode)) return error_code(EINVAL, system_category());
    return {};
}

error_code CmsCodeSigning::CopySigningInformation(const std::string& path, SigningInformation& out) {
    out = SigningInformation{};
    const std::string signaturePath = path + ".sig";
    std::error_code ec;
    if (!std::filesystem::exists(signaturePath, ec)) return {};  // no signature: no certificate list
    std::string bytes;
    if (!ReadWholeFile(signaturePath, bytes)) return error_code(EIO, system_category());
    auto cms = ParseSignature(bytes);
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

error_code CmsCodeSigning::CheckValidity(const std::string& path, std::string& failedCheck) {
    std::string signature;
    if (!ReadWholeFile(path + ".sig", signature)) {
        failedCheck = "signature unreadable";
        return error_code(EIO, system_category());
    }
    auto cms = ParseSignature(signature);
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
    std::unique_ptr<BIO, BioFree> content(BIO_new_file(path.c_str(), "rb"));
    if (!content) {
        failedCheck = "executable unreadable";
        ERR_clear_error();
        return error_code(EIO, system_category());
    }
    if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
        failedCheck = "signature verification: " + LastOpenSslError();
        return error_code(EBADMSG, system_category());
    }
    return {};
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

}  // namespace veyra::platform
