/*
 * Decides whether a server name is acceptable and pulls display names out of an X.509 certificate
 * through OpenSSL. Certificate text passes through one conversion helper, which gives UTF-8 or
 * nothing, so callers handle a single kind of failure. The subject summary tries the alternative
 * names before it falls back to the common name. No state is kept between calls, and the
 * certificate stays the caller's.
 */
#include "util/tls_us/ServerNames.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "text/AsciiText.h"

namespace veyra::util::crypto {

namespace {

// The text of an ASN.1 string as UTF-8; nothing when it cannot be converted or holds a NUL.
std::optional<std::string> Utf8Text(const ASN1_STRING* value) {
    if (!value) return std::nullopt;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0 || !utf8) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    // OpenSSL allocated this buffer, so it is released here, once the text has been copied out.
    OPENSSL_free(utf8);
    // A NUL inside the name would make C-string code see a shorter name than the one compared
    // here.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    return text;
}

}  // namespace

bool MatchesServerName(const std::vector<std::string>& acceptedNames, std::string_view name) {
    if (name.empty()) return false;
    for (const auto& accepted : acceptedNames) {
        if (ascii::EqualsNoCase(accepted, name)) return true;
        // For ".dp.example.com" (15 characters) and "pod1.dp.example.com" (19), the last 15
        // characters equal the entry, so the name is accepted.
        if (!accepted.empty() && accepted.front() == '.' && accepted.size() < name.size() &&
            ascii::EqualsNoCase(name.substr(name.size() - accepted.size()), accepted))
            return true;
    }
    return false;
}

std::optional<std::string> CertificateCommonName(X509* certificate) {
    if (!certificate) return std::nullopt;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    if (!subject) return std::nullopt;
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return std::nullopt;
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, index);
    auto text = Utf8Text(X509_NAME_ENTRY_get_data(entry));
    if (!text) return std::nullopt;
    return std::string(ascii::Trim(*text));
}

std::string CertificateSubjectSummary(X509* certificate) {
    if (!certificate) return {};
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    std::optional<std::string> summary;
    if (names) {
        // A DNS name that cannot be converted leaves the summary unset, so the loop moves on to
        // the next entry.
        for (int i = 0; i < sk_GENERAL_NAME_num(names) && !summary; ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
            if (name->type == GEN_DNS) summary = Utf8Text(name->d.dNSName);
        }
        GENERAL_NAMES_free(names);
    }
    if (summary) return std::string(ascii::Trim(*summary));
    return CertificateCommonName(certificate).value_or(std::string());
}

}  // namespace veyra::util::crypto
