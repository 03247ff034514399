/*
 * Parses a detached CMS signature and verifies it against a caller's certificate store and
 * content. Callers parse first and pass the result on for verification, which checks the
 * cryptography and the chain before it looks at each signer's extensions. OpenSSL's per-thread
 * error queue is shared state here, so failure paths empty it, lest an old error be taken for the
 * cause of a later failure.
 */
#include "linux/codesign/CmsSupport.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>

namespace veyra::platform::cms {

std::string LastOpenSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::unique_ptr<CMS_ContentInfo, CmsFree> ParseSignature(const std::string& bytes) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return nullptr;
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_bio(bio.get(), nullptr));
    if (!cms) {
        ERR_clear_error();
        // A second BIO is needed because the DER attempt has already consumed bytes of the first.
        std::unique_ptr<BIO, BioFree> pem(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        if (pem) cms.reset(PEM_read_bio_CMS(pem.get(), nullptr, nullptr, nullptr));
    }
    ERR_clear_error();
    return cms;
}

bool UsableForCodeSigning(X509* certificate) {
    const uint32_t flags = X509_get_extension_flags(certificate);
    // The flags must be tested as well: OpenSSL returns all bits set for an absent extension, so
    // the usage bits alone would accept a certificate without extended key usage.
    if ((flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) == 0) return false;
    return (flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(certificate) & KU_DIGITAL_SIGNATURE) != 0;
}

boost::system::error_code VerifyForCodeSigning(CMS_ContentInfo* cms, X509_STORE* store, BIO* content,
                                               std::string& failedCheck) {
    const boost::system::error_code malformed(EBADMSG, boost::system::system_category());
    if (CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY) != 1) {
        failedCheck = "signature verification: " + LastOpenSslError();
        return malformed;
    }
    // The certificates still belong to cms, so only the stack itself is freed here.
    std::unique_ptr<STACK_OF(X509), BorrowedCertStackFree> signers(CMS_get0_signers(cms));
    if (!signers || sk_X509_num(signers.get()) == 0) {
        ERR_clear_error();
        failedCheck = "signature has no signer";
        return malformed;
    }
    for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
        if (!UsableForCodeSigning(sk_X509_value(signers.get(), i))) {
            failedCheck = "signer certificate not for code signing";
            return malformed;
        }
    }
    return {};
}

}  // namespace veyra::platform::cms
