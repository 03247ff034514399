#pragma once
// The user's client identities for a certificate request of a sign-in page: PKCS#12 files of a
// directory (".p12", ".pfx") and the certificates with a private key of the user's NSS database.
// Listed are only identities that can be used: a key and a certificate valid now. A PKCS#12 file that
// opens only with a password, and the certificates of a database that has one, are listed once their
// certificate can be read, and asked for the password when chosen.

#include <memory>
#include <string>
#include <vector>

typedef struct _GTlsCertificate GTlsCertificate;

namespace veyra::status {

struct ClientIdentity {
    enum class Source { eFile, eNssDatabase };
    Source source = Source::eFile;
    std::string label;     // the certificate's subject, or the file name of a locked file
    std::string location;  // the file, or the database ("sql:<directory>")
    std::string nickname;  // the database's name of the certificate
    bool needsPassword = false;
    std::shared_ptr<GTlsCertificate> certificate;  // set when usable as it is
};

// Both sources, files first (sorted by name), then the database's certificates.
std::vector<ClientIdentity> ListClientIdentities(const std::string& directory, const std::string& nssDatabase);

struct UnlockResult {
    std::shared_ptr<GTlsCertificate> certificate;  // empty on failure
    bool wrongPassword = false;
    std::string error;
};
// The identity as a certificate with its key, opened with `password` where it needs one. An identity
// that turns out to have no key or an expired certificate fails.
UnlockResult UnlockClientIdentity(const ClientIdentity& identity, const std::string& password);

}  // namespace veyra::status
