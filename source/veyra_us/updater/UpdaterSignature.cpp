#include "veyra_us/updater/UpdaterSignature.h"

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

#include <cerrno>
#include <memory>

#include "linux/codesign/CmsSupport.h"
#include "veyra_us/updater/UpdaterFiles.h"

namespace veyra {

using boost::system::error_code;
using boost::system::system_category;

using namespace platform::cms;

error_code VerifyUpdaterSignature(int imageFd, const std::string& signature, const std::string& pinnedCertificatesFile,
                                  std::string& failedCheck) {
    if (signature.empty()) {
        failedCheck = "no signature";
        return error_code(ENOENT, system_category());
    }
    auto cms = ParseSignature(signature);
    if (!cms) {
        failedCheck = "signature malformed";
        return error_code(EBADMSG, system_category());
    }
    std::string pem;
    if (const error_code ec = ReadSmallFile(pinnedCertificatesFile, kMaxUpdaterSignatureSize, pem)) {
        failedCheck = "pinned certificates unreadable: " + ec.message();
        return ec;
    }
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store) return error_code(ENOMEM, system_category());
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    // A pinned certificate is trusted as it is, whether it is a root or not.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    int pinned = 0;
    {
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        while (bio) {
            std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
            if (!cert) break;
            if (X509_STORE_add_cert(store.get(), cert.get()) == 1) ++pinned;
        }
        ERR_clear_error();
    }
    if (pinned == 0) {
        failedCheck = "no pinned certificate in " + pinnedCertificatesFile;
        return error_code(ENOENT, system_category());
    }
    if (::lseek(imageFd, 0, SEEK_SET) != 0) {
        failedCheck = "image unreadable";
        return error_code(errno, system_category());
    }
    std::unique_ptr<BIO, BioFree> content(BIO_new_fd(imageFd, BIO_NOCLOSE));
    if (!content) return error_code(ENOMEM, system_category());
    if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
        failedCheck = "signature verification: " + LastOpenSslError();
        return error_code(EBADMSG, system_category());
    }
    std::unique_ptr<STACK_OF(X509), BorrowedCertStackFree> signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) == 0) {
        ERR_clear_error();
        failedCheck = "signature has no signer";
        return error_code(EBADMSG, system_category());
    }
    for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
        if (!UsableForCodeSigning(sk_X509_value(signers.get(), i))) {
            failedCheck = "signer certificate not for code signing";
            return error_code(EBADMSG, system_category());
        }
    }
    return {};
}

}  // namespace veyra
