/*
 * Looks up a keychain path in a fixed map and reads certificates as DER from the PEM files of the
 * directory it names. Open only checks that the directory exists and keeps nothing, so Query
 * repeats the lookup and reads the files afresh at each call. An unmapped path, a missing
 * directory and a directory without certificates all come out as ENOENT.
 */
#include "linux/codesign/PemDirectoryStore.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "paths/PathResolver.h"

namespace veyra::platform {

using boost::system::error_code;
using boost::system::system_category;

std::vector<CertificateDer> ReadPemCertificates(const std::string& path) {
    std::vector<CertificateDer> out;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
    if (!bio) {
        ERR_clear_error();
        return out;
    }
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // The call without a buffer only measures the DER encoding, so the vector can be sized
        // before the second call fills it.
        const int length = i2d_X509(cert, nullptr);
        if (length > 0) {
            CertificateDer der(static_cast<size_t>(length));
            // i2d_X509 moves the pointer it is given past the written bytes, hence a separate
            // variable.
            unsigned char* p = der.data();
            i2d_X509(cert, &p);
            out.push_back(std::move(der));
        }
        X509_free(cert);
    }
    ERR_clear_error();  // the end of the file reads as an error
    return out;
}

PemDirectoryStore::PemDirectoryStore(std::map<std::string, std::string> directories)
    : m_directories(std::move(directories)) {}

std::map<std::string, std::string> PemDirectoryStore::DefaultDirectories() {
    return {
        {"", DataDirectory() + "/Certificates"},
        {"/Library/Keychains/System.keychain", "/usr/local/share/ca-certificates"},
        {"/System/Library/Keychains/SystemRootCertificates.keychain", "/etc/ssl/certs"},
    };
}

error_code PemDirectoryStore::Open(const std::string& keychainPath) {
    const auto it = m_directories.find(keychainPath);
    if (it == m_directories.end()) return error_code(ENOENT, system_category());
    std::error_code ec;
    if (!std::filesystem::is_directory(it->second, ec)) return error_code(ENOENT, system_category());
    return {};
}

error_code PemDirectoryStore::Query(const std::string& keychainPath, std::vector<CertificateDer>& out) {
    out.clear();
    const auto it = m_directories.find(keychainPath);
    if (it == m_directories.end()) return error_code(ENOENT, system_category());
    std::error_code ec;
    std::filesystem::directory_iterator entries(it->second, ec);
    if (ec) return error_code(ec.value(), system_category());
    for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
        // Type errors go into their own variable, so that one unreadable entry does not end the
        // loop, which stops on ec.
        std::error_code typeError;
        // Hash-named links in a certificate directory point at files listed anyway.
        if (entries->is_symlink(typeError) && entries->path().filename().string().find('.') == 8) continue;
        // This test follows links, so a link named "ca.pem" to a file is read, while a link named
        // "5ed36f99.0" was skipped above because its first dot is at index 8.
        if (!entries->is_regular_file(typeError)) continue;
        for (auto& der : ReadPemCertificates(entries->path().string())) out.push_back(std::move(der));
    }
    if (out.empty()) return error_code(ENOENT, system_category());
    return {};
}

}  // namespace veyra::platform
