#pragma once
// OpenSSL pieces shared by the readers of detached CMS signatures (code signing, update images).

// clang-format off
#include <openssl/bio.h>
#include <openssl/pem.h>  // before cms.h, which declares its PEM functions only then
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
// clang-format on

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

namespace veyra::platform::cms {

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
// A stack whose certificates belong to someone else.
struct BorrowedCertStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// The oldest error of OpenSSL's queue as text (the queue is emptied).
std::string LastOpenSslError();

// A signature in DER or PEM; null when it is neither. OpenSSL's error queue is left empty.
std::unique_ptr<CMS_ContentInfo, CmsFree> ParseSignature(const std::string& bytes);

// A certificate meant for code signing: its extended key usage names code signing and its key
// usage, when it has one, allows digital signatures.
bool UsableForCodeSigning(X509* certificate);

// The check both readers make of a parsed signature: it covers `content` as it is, chains to the
// store, and every signer's certificate is meant for code signing. On failure `failedCheck` says
// what failed (EBADMSG). OpenSSL's error queue is left empty.
boost::system::error_code VerifyForCodeSigning(CMS_ContentInfo* cms, X509_STORE* store, BIO* content,
                                               std::string& failedCheck);

}  // namespace veyra::platform::cms
