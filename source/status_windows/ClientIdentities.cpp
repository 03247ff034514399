/*
 * Finds the certificates a user can present as a TLS client and opens the chosen one.
 * ListClientIdentities gathers them from PKCS#12 files in a directory and from an NSS database,
 * leaving out those known to be unusable. An entry that opened at once carries its certificate;
 * others carry only where to find it, and UnlockClientIdentity goes back there with a password.
 * Both sources end in a GTlsCertificate with its private key. A key from NSS has to be exported
 * and converted through OpenSSL on the way.
 */
#include "status_windows/ClientIdentities.h"

#include <cert.h>
#include <gio/gio.h>
#include <keyhi.h>
#include <nss.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <pk11pub.h>
#include <secasn1.h>
#include <secoid.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace veyra::status {
namespace {

// Takes over the caller's reference without adding one. The null test is needed because shared_ptr
// runs a custom deleter for a null pointer too.
std::shared_ptr<GTlsCertificate> Hold(GTlsCertificate* certificate) {
    return std::shared_ptr<GTlsCertificate>(certificate, [](GTlsCertificate* c) {
        if (c) g_object_unref(c);
    });
}

// A certificate with its private key, valid now.
bool Usable(GTlsCertificate* certificate) {
    GByteArray* key = nullptr;
    // g_object_get hands out its own reference to the key bytes, so it must be released even
    // though only its presence matters.
    g_object_get(certificate, "private-key", &key, nullptr);
    if (!key) return false;
    g_byte_array_unref(key);
    GDateTime* now = g_date_time_new_now_utc();
    GDateTime* until = g_tls_certificate_get_not_valid_after(certificate);
    GDateTime* from = g_tls_certificate_get_not_valid_before(certificate);
    const bool valid =
        (!until || g_date_time_compare(now, until) <= 0) && (!from || g_date_time_compare(from, now) <= 0);
    if (until) g_date_time_unref(until);
    if (from) g_date_time_unref(from);
    g_date_time_unref(now);
    return valid;
}

// The fallback stands in when the certificate gives no subject name. The returned text is owned
// here and freed after copying.
std::string Subject(GTlsCertificate* certificate, const std::string& fallback) {
    gchar* subject = g_tls_certificate_get_subject_name(certificate);
    std::string text = subject ? subject : fallback;
    g_free(subject);
    return text;
}

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened gives an empty string rather than an error; parsing it as
    // PKCS#12 then fails, and the callers handle it there.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Opens a PKCS#12 file; `password` null for none. Sets `wrongPassword` when the file needs another one.
GTlsCertificate* OpenPkcs12(const std::string& data, const char* password, bool& wrongPassword) {
    GError* failure = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_pkcs12(reinterpret_cast<const guint8*>(data.data()),
                                                                     data.size(), password, &failure);
    // Overwritten on every call, including with false, so its value belongs to the latest attempt
    // only. Any other failure, such as a damaged file, leaves it false.
    wrongPassword = failure && g_error_matches(failure, G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE_PASSWORD);
    g_clear_error(&failure);
    return certificate;
}

// One use of the user's NSS database, read-only, ended when the object goes.
class NssDatabase {
public:
    explicit NssDatabase(const std::string& location) {
        if (location.empty()) return;
        // A context of its own, so that shutting it down does not end NSS for another user in the
        // same process. An empty location or a failed start leaves the context null, which the
        // bool conversion reports.
        m_context = NSS_InitContext(location.c_str(), "", "", "", nullptr,
                                    NSS_INIT_READONLY | NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE);
    }
    ~NssDatabase() {
        if (m_context) NSS_ShutdownContext(m_context);
    }
    // A copy would shut the same context down a second time.
    NssDatabase(const NssDatabase&) = delete;
    NssDatabase& operator=(const NssDatabase&) = delete;
    explicit operator bool() const { return m_context != nullptr; }

private:
    NSSInitContext* m_context = nullptr;
};

// Key usage and extended key usage, where the certificate carries them, allow a TLS client.
bool AllowsClientAuthentication(CERTCertificate* certificate) {
    if (certificate->keyUsagePresent && !(certificate->keyUsage & KU_DIGITAL_SIGNATURE)) return false;
    SECItem extension{siBuffer, nullptr, 0};
    // A certificate without the extended key usage extension is not limited to certain purposes,
    // so it passes.
    if (CERT_FindCertExtension(certificate, SEC_OID_X509_EXT_KEY_USAGE, &extension) != SECSuccess) return true;
    // Stays false if the extension is present but cannot be decoded, so such a certificate is left
    // out.
    bool allowed = false;
    if (CERTOidSequence* sequence = CERT_DecodeOidSequence(&extension)) {
        for (SECItem** oid = sequence->oids; oid && *oid; ++oid) {
            const SECOidTag tag = SECOID_FindOIDTag(*oid);
            if (tag == SEC_OID_EXT_KEY_USAGE_CLIENT_AUTH || tag == SEC_OID_X509_ANY_EXT_KEY_USAGE) allowed = true;
        }
        CERT_DestroyOidSequence(sequence);
    }
    // PR_FALSE frees only the extension's data, because the SECItem itself lives on the stack.
    SECITEM_FreeItem(&extension, PR_FALSE);
    return allowed;
}

std::vector<ClientIdentity> NssIdentities(const std::string& location) {
    std::vector<ClientIdentity> found;
    // Declared before the certificate list, so the database outlives it; NSS objects must be
    // released before their context is shut down.
    NssDatabase database(location);
    if (!database) return found;
    CERTCertList* list = PK11_ListCerts(PK11CertListUser, nullptr);
    if (!list) return found;
    for (CERTCertListNode* node = CERT_LIST_HEAD(list); !CERT_LIST_END(node, list); node = CERT_LIST_NEXT(node)) {
        CERTCertificate* certificate = node->cert;
        // The nickname is required because UnlockNss later finds the certificate by it and by
        // nothing else.
        if (!certificate->nickname || CERT_CheckCertValidTimes(certificate, PR_Now(), PR_FALSE) != secCertTimeValid ||
            !AllowsClientAuthentication(certificate))
            continue;
        ClientIdentity identity;
        identity.source = ClientIdentity::Source::eNssDatabase;
        identity.label = certificate->subjectName ? certificate->subjectName : certificate->nickname;
        identity.location = location;
        identity.nickname = certificate->nickname;
        // The certificate's own slot is only borrowed, while PK11_GetInternalKeySlot returns a
        // reference. That is why the release below happens only in the fallback case.
        PK11SlotInfo* slot = certificate->slot ? certificate->slot : PK11_GetInternalKeySlot();
        // A database without a password, or one already logged in to, needs no prompt.
        identity.needsPassword = PK11_NeedLogin(slot) && !PK11_IsLoggedIn(slot, nullptr);
        if (!certificate->slot) PK11_FreeSlot(slot);
        found.push_back(std::move(identity));
    }
    CERT_DestroyCertList(list);
    return found;
}

std::string Pem(const char* label, const unsigned char* data, std::size_t length) {
    gchar* text = g_base64_encode(data, length);
    std::string pem = std::string("-----BEGIN ") + label + "-----\n";
    for (const gchar* c = text; *c;) {
        // Breaks the text into lines of at most 64 characters. For example, 50 bytes encode to 68
        // characters, which gives one line of 64 and one of 4.
        const std::size_t line = std::min<std::size_t>(64, std::strlen(c));
        pem.append(c, line);
        pem += '\n';
        c += line;
    }
    pem += std::string("-----END ") + label + "-----\n";
    std::memset(text, 0, std::strlen(text));
    g_free(text);
    return pem;
}

// The key as PKCS#8 DER: exported encrypted under a password made for this one transfer (the database
// gives no key in the clear), then decrypted. Empty on failure; the caller wipes it.
std::string DecryptedKey(PK11SlotInfo* slot, SECKEYPrivateKey* key) {
    gchar* transfer = g_uuid_string_random();
    // Points into the transfer text without copying it, so that text must live until the export
    // and the decryption are both done.
    SECItem password{siBuffer, reinterpret_cast<unsigned char*>(transfer),
                     static_cast<unsigned int>(std::strlen(transfer))};
    std::string plain;
    SECKEYEncryptedPrivateKeyInfo* encrypted = PK11_ExportEncryptedPrivKeyInfoV2(
        slot, SEC_OID_AES_256_CBC, SEC_OID_UNKNOWN, SEC_OID_HMAC_SHA256, &password, key, 10000, nullptr);
    SECItem der{siBuffer, nullptr, 0};
    if (encrypted && SEC_ASN1EncodeItem(nullptr, &der, encrypted, SECKEY_EncryptedPrivateKeyInfoTemplate)) {
        // d2i_X509_SIG moves the pointer it is given forward, so it gets a copy; der.data must
        // keep its start to be freed.
        const unsigned char* cursor = der.data;
        X509_SIG* sealed = d2i_X509_SIG(nullptr, &cursor, der.len);
        PKCS8_PRIV_KEY_INFO* info =
            sealed ? PKCS8_decrypt(sealed, transfer, static_cast<int>(std::strlen(transfer))) : nullptr;
        unsigned char* out = nullptr;
        // With out still null, OpenSSL allocates the buffer itself. A failed earlier step gives
        // -1, and the result then stays empty.
        const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &out) : -1;
        if (length > 0) {
            plain.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
            OPENSSL_clear_free(out, static_cast<std::size_t>(length));
        }
        // Both OpenSSL release functions accept null, so a failure at either step needs no branch
        // of its own.
        PKCS8_PRIV_KEY_INFO_free(info);
        X509_SIG_free(sealed);
        SECITEM_FreeItem(&der, PR_FALSE);
    }
    if (encrypted) SECKEY_DestroyEncryptedPrivateKeyInfo(encrypted, PR_TRUE);
    std::memset(transfer, 0, std::strlen(transfer));
    g_free(transfer);
    return plain;
}

// The certificate and its key out of the database (in memory only, wiped after use).
UnlockResult UnlockNss(const ClientIdentity& identity, const std::string& password) {
    UnlockResult result;
    NssDatabase database(identity.location);
    if (!database) {
        result.error = "The certificate database could not be opened.";
        return result;
    }
    CERTCertificate* certificate = PK11_FindCertFromNickname(identity.nickname.c_str(), nullptr);
    if (!certificate) {
        result.error = "The certificate is no longer in the database.";
        return result;
    }
    PK11SlotInfo* slot = PK11_GetInternalKeySlot();
    // The login comes before the search for the key, because a locked slot does not give out its
    // private keys. The password is not looked at when no login is needed.
    if (PK11_NeedLogin(slot) && !PK11_IsLoggedIn(slot, nullptr) &&
        PK11_CheckUserPassword(slot, password.c_str()) != SECSuccess) {
        result.wrongPassword = true;
        result.error = "The password of the certificate database was not correct.";
    }
    // After a wrong password the search is skipped, which keeps the password error from being
    // replaced by "no private key".
    SECKEYPrivateKey* key = result.wrongPassword ? nullptr : PK11_FindKeyByAnyCert(certificate, nullptr);
    if (!result.wrongPassword && !key) result.error = "The certificate has no private key.";
    if (key) {
        std::string pkcs8 = DecryptedKey(slot, key);
        if (!pkcs8.empty()) {
            std::string pem = Pem("CERTIFICATE", certificate->derCert.data, certificate->derCert.len) +
                              Pem("PRIVATE KEY", reinterpret_cast<const unsigned char*>(pkcs8.data()), pkcs8.size());
            GTlsCertificate* opened =
                g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), nullptr);
            std::fill(pem.begin(), pem.end(), '\0');
            std::fill(pkcs8.begin(), pkcs8.end(), '\0');
            // Confirms that GIO really took the key, and checks the dates once more, since time
            // may have passed since the certificate was listed.
            if (opened && Usable(opened))
                result.certificate = Hold(opened);
            else {
                if (opened) g_object_unref(opened);
                result.error = "The certificate's key could not be read.";
            }
        } else {
            result.error = "The certificate's key cannot be taken from the database.";
        }
        SECKEY_DestroyPrivateKey(key);
    }
    // Slot and certificate are released here, before the return destroys the database object and
    // shuts NSS down.
    PK11_FreeSlot(slot);
    CERT_DestroyCertificate(certificate);
    return result;
}

}  // namespace

// Lists the files first, in path order, and the NSS certificates after them. Neither a missing
// directory nor a database that cannot be opened is an error; each simply adds nothing.
std::vector<ClientIdentity> ListClientIdentities(const std::string& directory, const std::string& nssDatabase) {
    std::vector<ClientIdentity> found;
    std::vector<std::filesystem::path> files;
    std::error_code error;
    if (!directory.empty())
        for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
            const auto extension = it->path().extension().string();
            if ((extension == ".p12" || extension == ".pfx") && it->is_regular_file(error)) files.push_back(it->path());
        }
    // The order of a directory iteration is unspecified; sorting gives the user the same order
    // each time.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const std::string data = ReadFile(file.string());
        bool locked = false;
        GTlsCertificate* certificate = OpenPkcs12(data, nullptr, locked);
        // PKCS#12 distinguishes no password from an empty one, so both are tried before the file
        // is called locked. The second call overwrites the flag with its own result.
        if (!certificate && locked) certificate = OpenPkcs12(data, "", locked);
        ClientIdentity identity;
        identity.location = file.string();
        if (certificate) {
            if (!Usable(certificate)) {
                g_object_unref(certificate);
                continue;
            }
            identity.label = Subject(certificate, file.filename().string());
            identity.certificate = Hold(certificate);
        } else if (locked) {
            // Neither subject nor validity can be read without the password, so the entry shows
            // the file name, as in "work.p12 (password protected)". Its validity is checked only
            // after unlocking.
            identity.label = file.filename().string() + " (password protected)";
            identity.needsPassword = true;
        } else {
            continue;  // not a PKCS#12 file
        }
        found.push_back(std::move(identity));
    }
    auto database = NssIdentities(nssDatabase);
    std::move(database.begin(), database.end(), std::back_inserter(found));
    return found;
}

UnlockResult UnlockClientIdentity(const ClientIdentity& identity, const std::string& password) {
    if (identity.source == ClientIdentity::Source::eNssDatabase) return UnlockNss(identity, password);
    UnlockResult result;
    // Already opened while listing: the same certificate is shared and the password is ignored.
    if (identity.certificate) {
        result.certificate = identity.certificate;
        return result;
    }
    bool wrong = false;
    // The identity keeps only the path, so the file is read again. If it was removed since the
    // listing, the data is empty and the "could not be read" error follows.
    const std::string data = ReadFile(identity.location);
    GTlsCertificate* certificate = OpenPkcs12(data, password.c_str(), wrong);
    if (!certificate) {
        // Tells the caller whether asking for another password can help; it stays false for a file
        // that cannot be read.
        result.wrongPassword = wrong;
        result.error =
            wrong ? "The password of the certificate file was not correct." : "The certificate file could not be read.";
        return result;
    }
    // The first check a locked file gets, since its contents were not readable when it was listed.
    if (!Usable(certificate)) {
        g_object_unref(certificate);
        result.error = "The certificate file holds no usable identity (no private key, or not valid now).";
        return result;
    }
    result.certificate = Hold(certificate);
    return result;
}

}  // namespace veyra::status
