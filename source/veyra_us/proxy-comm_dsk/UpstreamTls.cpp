/*
 * Carries a bridge's upstream side over TLS and decides whether the server's certificate is
 * acceptable. Init prepares the trusted roots, the verification callback and the server name, then
 * starts the connection. A successful connect leads to the handshake, during which
 * VerifyCertificate is called, and only after that does control return to the plain bridge's
 * connect handling. From then on, reads and writes go through the TLS stream. Root stores are
 * shared between bridges through a cache guarded by a mutex.
 */
#include "veyra_us/proxy-comm_dsk/UpstreamTls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/write.hpp>
#include <map>
#include <mutex>

#include "logging/DiagnosticLogMacros.h"
#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/http_us/AsioHttpTransport.h"

namespace veyra::proxycomm {

using boost::system::error_code;

namespace {

// The highest chain position accepted, where 0 is the server's own certificate. Depth 10 passes
// and 11 is refused.
constexpr int kMaxDepth = 10;

struct StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// A parsed root store with the file time and size it was loaded under, which tell whether the file
// has changed since. A null store means the last load failed, and it is tried again on the next
// request.
struct CachedStore {
    struct timespec modified {};
    off_t size = 0;
    std::unique_ptr<X509_STORE, StoreDeleter> store;
};

// Guards g_stores and is also held while a file is loaded, so bridges starting together wait for
// one load instead of each parsing the file.
std::mutex g_storeMutex;
std::map<std::string, CachedStore> g_stores;

// The transport's own roots file comes first, then OpenSSL's default if it exists, then a fixed
// path. The last choice is not checked here; if it is missing, LoadStore fails to open it.
std::string RootsFile() {
    std::string file = util::http::impl::AsioHttpsTransport::TrustedRootsFile();
    if (!file.empty()) return file;
    file = X509_get_default_cert_file();
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) file = "/etc/ssl/certs/ca-certificates.crt";
    return file;
}

std::string OpenSslErrorText(unsigned long code) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Reads every certificate of the PEM file into a new store; null when the file yields none.
std::unique_ptr<X509_STORE, StoreDeleter> LoadStore(const std::string& file) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
    if (!bio) {
        VEYRA_TRACE(logging::eLogError, "Unable to acquire root certs: %d", errno);
        ERR_clear_error();
        return nullptr;
    }
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    int added = 0;
    for (;;) {
        std::unique_ptr<X509, OpenSSLDeleter> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!certificate) {
            const unsigned long code = ERR_peek_last_error();
            // PEM_read_bio_X509 reports "no start line" when no further certificate follows, which
            // is the normal end of the file. Another reason is logged and also ends the loop, but
            // the certificates added so far are kept.
            if (ERR_GET_REASON(code) != PEM_R_NO_START_LINE)
                VEYRA_TRACE(logging::eLogError, "Cert convert to x509 failed (%lu) %s", code,
                            OpenSslErrorText(code).c_str());
            // OpenSSL's error queue belongs to the thread and outlives this call. An entry left in
            // it could be taken for the failure of a later TLS operation on the same thread.
            ERR_clear_error();
            break;
        }
        // Formatting the issuer is work done for each certificate, so it is skipped unless tracing
        // is on.
        if (logging::TraceEnabled().load(std::memory_order_relaxed)) {
            char issuer[256] = {};
            X509_NAME_oneline(X509_get_issuer_name(certificate.get()), issuer, sizeof issuer - 1);
            VEYRA_TRACE(logging::eLogNotice, "Certificate Issuer: %s", issuer);
        }
        // The store takes its own reference, so the certificate's unique_ptr can release its one
        // at the end of the round. A certificate that cannot be added is skipped and the rest are
        // still read.
        if (X509_STORE_add_cert(store.get(), certificate.get()) != 1) {
            const unsigned long code = ERR_peek_last_error();
            VEYRA_TRACE(logging::eLogError, "Adding cert to store failed (%lu) %s", code,
                        OpenSslErrorText(code).c_str());
            ERR_clear_error();
            continue;
        }
        ++added;
    }
    if (added == 0) {
        VEYRA_TRACE(logging::eLogError, "Unable to acquire root certs: %d", 0);
        return nullptr;
    }
    return store;
}

std::string CommonName(X509* certificate) {
    // Zero-filled so that a subject without a common name gives an empty string.
    char name[256] = {};
    if (X509_NAME* subject = X509_get_subject_name(certificate))
        X509_NAME_get_text_by_NID(subject, NID_commonName, name, sizeof name - 1);
    return name;
}

bool IsAddressLiteral(const std::string& name) {
    error_code error;
    boost::asio::ip::make_address(name, error);
    return !error;
}

}  // namespace

// Gives the context the cached roots, loading them first if needed. On an error the context keeps
// the store it had.
error_code AddRootCertificatesFromSystem(boost::asio::ssl::context& context) {
    SSL_CTX* native = context.native_handle();
    if (!native) {
        VEYRA_TRACE(logging::eLogCritical, "There is no SSL context.");
        return util::MakeErrorCode(util::eSslInitFailed);
    }
    if (!SSL_CTX_get_cert_store(native)) {
        VEYRA_TRACE(logging::eLogCritical, "There is no store in this SSL context.");
        return util::MakeErrorCode(util::eSslInitFailed);
    }
    const std::string file = RootsFile();
    struct stat info {};
    const bool known = ::stat(file.c_str(), &info) == 0;
    std::lock_guard lock(g_storeMutex);
    auto& cached = g_stores[file];
    // A new size or a new modification time, down to the nanosecond, triggers a reload, so updated
    // roots reach new connections without a restart. If stat fails, a load is attempted each time.
    // A failed reload also drops the older store, and the caller gets an error.
    if (!known || !cached.store || cached.size != info.st_size || cached.modified.tv_sec != info.st_mtim.tv_sec ||
        cached.modified.tv_nsec != info.st_mtim.tv_nsec) {
        cached.store = LoadStore(file);
        cached.modified = info.st_mtim;
        cached.size = info.st_size;
    }
    if (!cached.store) return util::MakeErrorCode(util::eObjectNotCreated);
    // The set1 form adds a reference, so a context keeps its store even after the cache has
    // replaced it.
    SSL_CTX_set1_cert_store(native, cached.store.get());
    return {};
}

// Accepts the domain itself or a name below it, ignoring ASCII case and leading dots in the
// domain. With ".example.com" the domain becomes "example.com" (11 characters). "a.example.com"
// has 13, and the character at 13 - 11 - 1 = 1 is a dot, so it matches. "badexample.com" has 14,
// and the character at index 2 is 'd', so it does not. A certificate name "*.example.com" matches
// as well.
bool MatchesServiceDomain(std::string_view name, const std::vector<std::string>& domains) {
    const std::string candidate = ascii::ToLower(name);
    for (const auto& domainText : domains) {
        std::string domain = ascii::ToLower(domainText);
        while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
        // An entry that is empty or only dots is passed over; otherwise it would equal an empty
        // name and match names that end in a dot.
        if (domain.empty()) continue;
        if (candidate == domain) return true;
        if (candidate.size() > domain.size() + 1 &&
            candidate.compare(candidate.size() - domain.size(), domain.size(), domain) == 0 &&
            candidate[candidate.size() - domain.size() - 1] == '.')
            return true;
    }
    return false;
}

SSLTcpBridge::SSLTcpBridge(BridgeHandoff&& handoff, std::shared_ptr<const BridgeEnvironment> environment)
    : PlainTcpBridge(std::move(handoff), std::move(environment)),
      m_sslContext(boost::asio::ssl::context::tls_client),
      m_sslStream(m_ioContext, m_sslContext) {
    SSL_CTX_set_min_proto_version(m_sslContext.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_options(m_sslContext.native_handle(), SSL_OP_NO_COMPRESSION);
}

void SSLTcpBridge::Init() {
    // A failure is only logged and the connection goes ahead. With verify_peer set, a server whose
    // chain leads to no loaded root is then refused in the handshake.
    if (const error_code error = AddRootCertificatesFromSystem(m_sslContext)) {
        VEYRA_TRACE(logging::eLogError, "adding root certificate to sslCtx failed with error: %s",
                    (std::string(error.category().name()) + ":" + std::to_string(error.value())).c_str());
    }
    m_sslStream.set_verify_mode(boost::asio::ssl::verify_peer);
    // Capturing plain this is enough here, because the callback is stored in the stream, which is
    // a member of the bridge. The asynchronous handlers below hold a shared pointer instead, since
    // they may run after the other owners are gone.
    m_sslStream.set_verify_callback([this](bool preverified, boost::asio::ssl::verify_context& context) {
        return VerifyCertificate(preverified, context);
    });
    const std::string& name = m_env->tls.serverName;
    // The server name extension carries host names only, so an address literal is left out. It is
    // sent in the first handshake message and must be set before the handshake starts.
    if (!name.empty() && !IsAddressLiteral(name)) SSL_set_tlsext_host_name(m_sslStream.native_handle(), name.c_str());
    StartConnect();
}

// Puts the handshake between the TCP connect and the base class's handling of it. A failed connect
// ends here with Close and does not reach the base form.
void SSLTcpBridge::HandleUpstreamConnect(const error_code& error) {
    if (m_handshakeDone) {  // the base form, after the handshake
        PlainTcpBridge::HandleUpstreamConnect(error);
        return;
    }
    if (error) {
        m_har.connectWatch.Stop();
        VEYRA_TRACE(logging::eLogInfo, "%s HandleUpstreamConnect error: %d - %s", m_logTag.c_str(), error.value(),
                    error.message().c_str());
        Close();
        return;
    }
    m_har.sslWatch.Start();
    VEYRA_TRACE(logging::eLogInfo, "%s Start SSL handshake to %s in SSL Accelerated Mode", m_logTag.c_str(),
                m_upstreamText.c_str());
    m_sslStream.async_handshake(boost::asio::ssl::stream_base::client,
                                [self = std::static_pointer_cast<SSLTcpBridge>(shared_from_this())](
                                    const error_code& handshakeError) { self->HandleHandshake(handshakeError); });
}

void SSLTcpBridge::HandleHandshake(const error_code& error) {
    m_har.sslWatch.Stop();
    if (error) {
        m_har.connectWatch.Stop();
        VEYRA_TRACE(logging::eLogError, "%s Handshake error: %d - %s", m_logTag.c_str(), error.value(),
                    error.message().c_str());
        Close();
        return;
    }
    VEYRA_TRACE(logging::eLogInfo, "%s HandShake successful to %s in SSL Accelerated Mode", m_logTag.c_str(),
                m_upstreamText.c_str());
    // Set before the base form runs, so that a later call of HandleUpstreamConnect goes to the
    // base class instead of starting a second handshake.
    m_handshakeDone = true;
    PlainTcpBridge::HandleUpstreamConnect({});
}

void SSLTcpBridge::StartUpstream() {
    VEYRA_TRACE(logging::eLogInfo, "%s Start Reading from upstream %s in SSL Accelerated Mode", m_logTag.c_str(),
                m_upstreamText.c_str());
    // A TLS read fills its first buffer only.
    m_sslStream.async_read_some(m_flows[kToDownstream].readBuffers.front(),
                                [self = std::static_pointer_cast<SSLTcpBridge>(shared_from_this())](
                                    const error_code& error, std::size_t n) { self->HandleUpstreamRead(error, n); });
}

// The pieces as few TLS records; no traffic sample (the client side counts).
void SSLTcpBridge::StartUpstreamWrite(const std::vector<boost::asio::const_buffer>& pieces, std::size_t total) {
    VEYRA_TRACE(logging::eLogInfo, "%s Start writing to upstream %s in SSL Accelerated Mode", m_logTag.c_str(),
                m_upstreamText.c_str());
    // The asynchronous write refers to this member's memory without copying it, so the text must
    // not change until the handler runs. That allows only one upstream write at a time. Joining
    // the pieces first means that 5 and 300 bytes go out as one write of 305 instead of two small
    // ones.
    m_writeScratch.clear();
    m_writeScratch.reserve(total);
    for (const auto& piece : pieces) m_writeScratch.append(static_cast<const char*>(piece.data()), piece.size());
    boost::asio::async_write(m_sslStream, boost::asio::buffer(m_writeScratch),
                             [self = std::static_pointer_cast<SSLTcpBridge>(shared_from_this())](
                                 const error_code& error, std::size_t) { self->HandleUpstreamWriteRequest(error); });
}

// OpenSSL calls this for the certificates of the chain during the handshake, with its own verdict
// in preverified. Returning false fails the handshake, which ends in HandleHandshake closing the
// bridge.
bool SSLTcpBridge::VerifyCertificate(bool preverified, boost::asio::ssl::verify_context& context) {
    VEYRA_TRACE(logging::eLogInfo, "%s VerifyCertificate is called for upstream %s", m_logTag.c_str(),
                m_upstreamText.c_str());
    // The switch leaves out the depth and name checks only. OpenSSL's verdict on the chain is
    // returned unchanged, so a chain it refused stays refused.
    if (m_env->skipCertValidation && m_env->skipCertValidation()) {
        VEYRA_TRACE(logging::eLogInfo, "%s Skip VerifyCertificate as skipVeyrCertification is set", m_logTag.c_str());
        return preverified;
    }
    X509_STORE_CTX* store = context.native_handle();
    const int depth = X509_STORE_CTX_get_error_depth(store);
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    const std::string commonName = certificate ? CommonName(certificate) : std::string();
    if (!preverified) {
        const char* reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
        VEYRA_DIAG("Server's certificate failed validation at depth: %d, CN = %s, error = %s", depth,
                   commonName.c_str(), reason);
        VEYRA_TRACE(logging::eLogError, "%s Server's certificate failed validation at depth: %d, CN = %s, error = %s",
                    m_logTag.c_str(), depth, commonName.c_str(), reason);
        return false;
    }
    if (depth > kMaxDepth) {
        VEYRA_DIAG("Server's certificate depth to large %d > %d", depth, kMaxDepth);
        VEYRA_TRACE(logging::eLogError, "Server's certificate depth to large %d > %d", depth, kMaxDepth);
        // Up to this point OpenSSL had accepted the certificate, so the reason for the refusal has
        // to be recorded here.
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_CHAIN_TOO_LONG);
        return false;
    }
    VEYRA_TRACE(logging::eLogInfo, "Current depth = %d", depth);
    // Only the server's own certificate, at depth 0, has to carry a service name. Issuers above it
    // pass on OpenSSL's verdict.
    if (depth > 0) return true;
    const auto& tls = m_env->tls;
    bool matched = false;
    // Returns a decoded copy that must be freed below, or null when the certificate has no such
    // extension. The loop therefore stops through its condition and has no return inside.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (names) {
        for (int i = sk_GENERAL_NAME_num(names) - 1; i >= 0 && !matched; --i) {
            const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
            if (entry->type != GEN_DNS) continue;
            const auto* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(entry->d.dNSName));
            const std::string dns(text, static_cast<size_t>(ASN1_STRING_length(entry->d.dNSName)));
            VEYRA_TRACE(logging::eLogNotice, "subjectAltName found: %s", dns.c_str());
            // The string was built with its explicit length, so a zero byte inside the name is
            // visible here, and such a name is refused.
            if (dns.find('\0') == std::string::npos && MatchesServiceDomain(dns, tls.serviceDomains)) {
                VEYRA_TRACE(logging::eLogInfo, "subjectAltName was valid");
                matched = true;
            }
        }
        GENERAL_NAMES_free(names);
    }
    // The common name is tried when there are no alternative names and also when none of them
    // matched. It is compared with a domain list of its own.
    if (!matched) {
        VEYRA_TRACE(logging::eLogNotice, "CN found: %s", commonName.c_str());
        matched = MatchesServiceDomain(commonName, tls.commonNameDomains);
        if (matched) VEYRA_TRACE(logging::eLogInfo, "CN was %s", commonName.c_str());
    }
    if (matched) {
        VEYRA_TRACE(logging::eLogInfo, "--- Cert depth OK");
        return true;
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_SUBJECT_ISSUER_MISMATCH);
    VEYRA_DIAG("Cert's dns name was missing or invalid");
    VEYRA_TRACE(logging::eLogError, "Cert's dns name was missing or invalid");
    return false;
}

}  // namespace veyra::proxycomm
