/*
 * Checks a signature over an open file against certificates supplied as PEM text, without the
 * system's trust store. The signature is parsed first, then a store is built from the pinned
 * certificates, and the file is read only in the last step. Each refusal except a failed
 * allocation names its reason in failedCheck.
 */
#include "codesign/PinnedSignature.h"

#include <openssl/err.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "linux/codesign/CmsSupport.h"

namespace veyra::platform {

using boost::system::error_code;
using boost::system::system_category;
using namespace cms;

error_code CheckPinnedSignature(int fd, const std::string& signature, const std::string& pinnedPem,
                                const std::string& pinnedSource, std::string& failedCheck) {
    if (signature.empty()) {
        failedCheck = "no signature";
        return error_code(ENOENT, system_category());
    }
    auto cms = ParseSignature(signature);
    if (!cms) {
        failedCheck = "signature malformed";
        return error_code(EBADMSG, system_category());
    }
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store) return error_code(ENOMEM, system_category());
    // Without this CMS_verify would apply its S/MIME signing purpose, which a certificate made for
    // code signing need not meet.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    // A pinned certificate is trusted as it is, whether it is a root or not.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    int pinned = 0;
    {
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pinnedPem.data(), static_cast<int>(pinnedPem.size())));
        while (bio) {
            std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
            if (!cert) break;
            if (X509_STORE_add_cert(store.get(), cert.get()) == 1) ++pinned;
        }
        // The read that ends the loop queues an error, which LastOpenSslError would otherwise
        // report as the oldest.
        ERR_clear_error();
    }
    if (pinned == 0) {
        failedCheck = "no pinned certificate in " + pinnedSource;
        return error_code(ENOENT, system_category());
    }
    // Earlier reads may have moved the offset, and the signature covers the file from its first
    // byte.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        failedCheck = "image unreadable";
        return error_code(errno, system_category());
    }
    // BIO_NOCLOSE leaves the descriptor open for the caller.
    std::unique_ptr<BIO, BioFree> content(BIO_new_fd(fd, BIO_NOCLOSE));
    if (!content) return error_code(ENOMEM, system_category());
    return VerifyForCodeSigning(cms.get(), store.get(), content.get(), failedCheck);
}

}  // namespace veyra::platform
