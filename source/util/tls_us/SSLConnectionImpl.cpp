/*
 * Runs a client-side OpenSSL session over two in-memory BIOs, so that the caller carries the TLS
 * records itself. Initialize builds the session, Connect starts the handshake, and
 * ProcessPacketMessage feeds records in and then advances the handshake or decrypts;
 * ReadTlsRecords and PreparePacketMessage empty the outbound BIO. Operations that touch the
 * session hold m_operationLock, which the private helpers expect to be held already. m_errorLock
 * guards the two stored errors and is taken inside it. During the handshake OpenSSL calls back
 * into the certificate check, and Result turns the stored errors into return values.
 */
#include "util/tls_us/SSLConnectionImpl.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/error.hpp>
#include <limits>

#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/tls_us/ServerNames.h"

namespace veyra::util::crypto {

namespace {

using boost::system::error_code;
using logging::eLogDebug;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;
using logging::eLogWarning;

// Plaintext is read in pieces of one TLS record's largest payload.
constexpr int kReadChunk = 16384;

// The OpenSSL error behind a failed call, in the TLS category of the asio library.
error_code TakeSslError() {
    // The last queued entry is the most recent one. The rest of the queue is dropped, because
    // SSL_get_error consults it and stale entries would distort the next call's outcome.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    // A failure that queued nothing still needs a non-zero code: a zero error_code means success,
    // and Result would pass over it.
    if (code == 0) return make_error_code(boost::system::errc::protocol_error);
    return error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
}

void LogErrorDetails(const error_code& error) {
    VEYRA_TRACE(eLogError, "Connection error description: %s", error.message().c_str());
}

}  // namespace

SSLConnectionImpl::SSLConnectionImpl(const std::vector<std::string>& serverNames, const TlsTrustAnchors& trustAnchors)
    : SSLConnection(serverNames), m_trustAnchors(trustAnchors) {}

SSLConnectionImpl::~SSLConnectionImpl() {
    error_code ignored;
    // Inside a destructor this virtual call resolves to this class's own Disconnect, which frees
    // the session and the context.
    Disconnect(ignored, true);
}

error_code SSLConnectionImpl::Initialize(bool acceptAnyCertificate) {
    std::lock_guard lock(m_operationLock);
    // Frees an earlier session and context first, since the pointers to them are overwritten
    // below.
    DisconnectLocked();
    m_acceptAnyCertificate = acceptAnyCertificate;
    m_peerVerified = false;

    ERR_clear_error();
    m_context = SSL_CTX_new(TLS_client_method());
    bool ready = m_context != nullptr && SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION) == 1;
    // Zero leaves the upper limit to OpenSSL. With the floor set above, a cap of TLS1_2_VERSION
    // means that exactly TLS 1.2 is offered.
    if (ready && m_trustAnchors.maxProtocolVersion != 0)
        ready = SSL_CTX_set_max_proto_version(m_context, m_trustAnchors.maxProtocolVersion) == 1;
    if (ready) {
        if (m_trustAnchors.caFile.empty() && m_trustAnchors.caDirectory.empty()) {
            ready = SSL_CTX_set_default_verify_paths(m_context) == 1;
        } else {
            // OpenSSL takes null for a location that is not given. At least one is set here,
            // because the case of both being empty went to the default paths.
            ready = SSL_CTX_load_verify_locations(
                        m_context, m_trustAnchors.caFile.empty() ? nullptr : m_trustAnchors.caFile.c_str(),
                        m_trustAnchors.caDirectory.empty() ? nullptr : m_trustAnchors.caDirectory.c_str()) == 1;
        }
    }
    if (ready) {
        // Every certificate decision is taken by VerifyTlsCertificates; a rejection ends the handshake.
        SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, nullptr);
        // The context keeps a raw pointer to this object, so the object must outlive the context;
        // the destructor frees the context through Disconnect.
        SSL_CTX_set_cert_verify_callback(m_context, &SSLConnectionImpl::VerifyCallback, this);
        m_session = SSL_new(m_context);
        m_inbound = BIO_new(BIO_s_mem());
        m_outbound = BIO_new(BIO_s_mem());
        ready = m_session && m_inbound && m_outbound;
    }
    if (!ready) {
        // Taken before the cleanup, whose own OpenSSL calls could change the error queue.
        const error_code cause = TakeSslError();
        VEYRA_TRACE(eLogError, "TLS engine failed to start: %s", cause.message().c_str());
        // Until SSL_set_bio the session does not own the BIOs, so they are freed separately here.
        // BIO_free accepts null, which covers a failure before they were created.
        BIO_free(m_inbound);
        BIO_free(m_outbound);
        m_inbound = m_outbound = nullptr;
        DisconnectLocked();
        return MakeErrorCode(eSslInitFailed);
    }
    // An empty inbound BIO means "wait for more records", not end of stream.
    BIO_set_mem_eof_return(m_inbound, -1);
    BIO_set_mem_eof_return(m_outbound, -1);
    // Hands both BIOs to the session. From here on SSL_free releases them, and freeing them
    // separately would be a double free.
    SSL_set_bio(m_session, m_inbound, m_outbound);
    SSL_set_connect_state(m_session);
    return {};
}

bool SSLConnectionImpl::Connect(error_code& error) {
    std::lock_guard lock(m_operationLock);
    // Initialize must have succeeded first; it is what creates the session.
    if (!m_session) {
        error = MakeErrorCode(eTunnelInvalidState);
        return false;
    }
    m_started = true;
    m_connected = false;
    VEYRA_TRACE(eLogDebug, "TLS Connection - %s", "preparing");
    // Nothing has been received yet, so the first step writes the ClientHello to the outbound BIO
    // and stops wanting input, which AdvanceHandshake counts as success.
    if (!AdvanceHandshake()) return Result(true, error);
    return true;
}

bool SSLConnectionImpl::Disconnect(error_code& error, bool final) {
    std::lock_guard lock(m_operationLock);
    DisconnectLocked();
    error.clear();
    // VerifyTlsCertificates tests this flag before anything else, so once it is set a certificate
    // is refused even with acceptAnyCertificate.
    if (final) m_closing = true;
    return true;
}

// The caller holds m_operationLock. Each pointer is nulled once freed, so a repeated call does
// nothing more. m_peerVerified is left alone and still describes the last handshake after a
// disconnect.
void SSLConnectionImpl::DisconnectLocked() {
    if (m_session) {
        VEYRA_TRACE(eLogInfo, "Disconnecting local TLS connection");
        // Freeing the session frees both BIOs; their buffers are cleared before release.
        SSL_free(m_session);
        m_session = nullptr;
        m_inbound = m_outbound = nullptr;
    }
    if (m_context) {
        SSL_CTX_free(m_context);
        m_context = nullptr;
    }
    m_started = false;
    m_connected = false;
}

bool SSLConnectionImpl::ReadTlsRecords(AutoBuffer& records, error_code& error) {
    std::lock_guard lock(m_operationLock);
    return ReadTlsRecordsLocked(records, error);
}

bool SSLConnectionImpl::ReadTlsRecordsLocked(AutoBuffer& records, error_code& error) {
    if (!m_session || !m_started) return true;
    DrainOutbound(records);
    // The buffer is already filled at this point, so after a refused certificate the caller gets
    // false together with the waiting records, such as the alert for the server. A stored session
    // error is not reported here.
    return Result(false, error);
}

void SSLConnectionImpl::DrainOutbound(AutoBuffer& records) {
    // The buffer may still hold the plaintext that PreparePacketMessage has just encrypted, so it
    // is wiped before the records replace it.
    records.Wipe();
    records.Clear();
    const size_t pending = BIO_ctrl_pending(m_outbound);
    if (pending == 0) return;
    if (pending > AutoBuffer::kMaxSize) return;  // never reached: records leave after every packet
    records.reset(static_cast<uint32_t>(pending));
    const int read = BIO_read(m_outbound, records.Data(), static_cast<int>(pending));
    if (read != static_cast<int>(pending)) {
        records.Wipe();
        records.Clear();
    }
}

bool SSLConnectionImpl::PreparePacketMessage(AutoBuffer& data, error_code& error) {
    std::lock_guard lock(m_operationLock);
    if (!m_session) {
        VEYRA_TRACE(eLogError, "TLS Connection is not open");
        error = MakeErrorCode(eTunnelInvalidState);
        return false;
    }
    if (!IsConnected()) {
        VEYRA_TRACE(eLogError, "TLS Handshake is not completed");
        error = MakeErrorCode(eTunnelInvalidState);
        return false;
    }
    // SSL_write takes its length as an int, so anything above 2147483647 bytes is refused before
    // the cast.
    if (data.Size() > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
        error = make_error_code(boost::system::errc::message_size);
        return false;
    }
    // Empty input skips the write, yet the drain below still runs, so such a call just fetches the
    // records that are waiting.
    if (!data.Empty()) {
        ERR_clear_error();
        const int written = SSL_write(m_session, data.Data(), static_cast<int>(data.Size()));
        // Every non-positive result ends the session, a request to retry included. The plaintext
        // is wiped so that the caller cannot send it in place of records.
        if (written <= 0) {
            RecordSessionFailure(SSL_get_error(m_session, written), "Error sending data");
            data.Wipe();
            data.Clear();
            return Result(true, error);
        }
    }
    DrainOutbound(data);
    return Result(false, error);
}

bool SSLConnectionImpl::ProcessPacketMessage(AutoBuffer& data, error_code& error) {
    std::lock_guard lock(m_operationLock);
    if (!m_session || !m_started) {
        error = MakeErrorCode(eTunnelInvalidState);
        return false;
    }
    if (data.Size() > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
        error = make_error_code(boost::system::errc::message_size);
        return false;
    }
    // A memory BIO takes every byte it is given.
    if (!data.Empty() &&
        BIO_write(m_inbound, data.Data(), static_cast<int>(data.Size())) != static_cast<int>(data.Size())) {
        data.Wipe();
        data.Clear();
        RecordSessionFailure(SSL_ERROR_SSL, "Error receiving data");
        return Result(true, error);
    }
    // The records now sit in the inbound BIO, and the same buffer is emptied to collect the
    // plaintext that ReadPlaintext appends.
    data.Wipe();
    data.Clear();
    // m_connected is tested again on the next line rather than in an else branch, because the
    // packet that completes the handshake can also carry application data.
    if (!m_connected && !AdvanceHandshake()) return Result(true, error);
    if (m_connected && !ReadPlaintext(data)) return Result(true, error);
    // Even when both steps went well, an error stored by an earlier call still makes this one
    // fail.
    return Result(true, error);
}

bool SSLConnectionImpl::IsConnected() const { return m_connected.load(); }

// Returns true both when the handshake is complete and when it merely waits for more records;
// callers tell the two apart by m_connected. False means that the failure has been recorded.
bool SSLConnectionImpl::AdvanceHandshake() {
    ERR_clear_error();
    const int result = SSL_do_handshake(m_session);
    if (result == 1) {
        m_connected = true;
        VEYRA_TRACE(eLogInfo, "TLS Connection - %s (%s, %s)", "ready", SSL_get_version(m_session),
                    SSL_get_cipher_name(m_session));
        return true;
    }
    const int sslError = SSL_get_error(m_session, result);
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) return true;
    RecordSessionFailure(sslError, "TLS handshake failed");
    return false;
}

bool SSLConnectionImpl::ReadPlaintext(AutoBuffer& plaintext) {
    unsigned char chunk[kReadChunk];
    bool healthy = true;
    for (;;) {
        ERR_clear_error();
        // One call returns data from at most one record, so the loop runs until OpenSSL wants more
        // input. Records of 16384 and 3616 bytes take two reads, add up to 20000 bytes, and the
        // third read ends the loop.
        const int read = SSL_read(m_session, chunk, sizeof chunk);
        if (read > 0) {
            if (!plaintext.Append(chunk, static_cast<uint32_t>(read))) {
                RecordSessionFailure(SSL_ERROR_SSL, "Error receiving data");
                healthy = false;
                break;
            }
            continue;
        }
        const int sslError = SSL_get_error(m_session, read);
        // The complete records are used up; a partial one stays with the session until a later
        // packet brings the rest.
        if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) break;
        if (sslError == SSL_ERROR_ZERO_RETURN) {
            // The server closed the session: no more plaintext either way.
            m_connected = false;
            VEYRA_TRACE(eLogDebug, "TLS Connection - %s", "cancelled");
            // healthy stays true, so plaintext read before the close still reaches the caller,
            // while PreparePacketMessage refuses to send from now on.
            break;
        }
        RecordSessionFailure(sslError, "Error receiving data");
        healthy = false;
        break;
    }
    // The chunk held plaintext on the stack. Every way out of the loop is a break, so that this
    // line is reached; unlike a plain memset, OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(chunk, sizeof chunk);
    return healthy;
}

void SSLConnectionImpl::RecordSessionFailure(int sslError, const char* operation) {
    m_connected = false;
    std::lock_guard lock(m_errorLock);
    if (m_certificateError) {
        // The handshake ended because the certificate was refused; that is the error to report.
        ERR_clear_error();
        return;
    }
    // Only SSL_ERROR_SSL promises a reason in the error queue; other kinds are reported as a
    // general protocol error.
    error_code cause =
        sslError == SSL_ERROR_SSL ? TakeSslError() : make_error_code(boost::system::errc::protocol_error);
    ERR_clear_error();
    VEYRA_TRACE(eLogError, "%s", operation);
    LogErrorDetails(cause);
    // The first failure is kept as the cause; later ones are only traced.
    if (!m_sessionError) m_sessionError = cause;
}

// Writes error only when it returns false; on success the caller's value stays as it was. When
// session errors are included, they come before a certificate error.
bool SSLConnectionImpl::Result(bool includeSessionError, error_code& error) const {
    std::lock_guard lock(m_errorLock);
    if (includeSessionError && m_sessionError) {
        error = m_sessionError;
        return false;
    }
    if (m_certificateError) {
        error = m_certificateError;
        return false;
    }
    return true;
}

int SSLConnectionImpl::VerifyCallback(X509_STORE_CTX* store, void* self) {
    // self is the object that Initialize registered. Returning 1 lets the handshake go on, and 0
    // ends it.
    return static_cast<SSLConnectionImpl*>(self)->VerifyTlsCertificates(store) ? 1 : 0;
}

void SSLConnectionImpl::SetCertificateError() {
    // Runs inside SSL_do_handshake, with m_operationLock already held further up the call.
    // RecordSessionFailure finds this error once the handshake has returned.
    std::lock_guard lock(m_errorLock);
    m_certificateError = MakeErrorCode(eInvalidServerCertificate);
}

bool SSLConnectionImpl::IsPeerVerified() const { return m_peerVerified.load(); }

bool SSLConnectionImpl::VerifyTlsCertificates(X509_STORE_CTX* store) {
    // Cleared first, so that a refusal below cannot leave the result of an earlier handshake
    // standing.
    m_peerVerified = false;
    if (m_closing) return false;
    if (m_acceptAnyCertificate) {
        VEYRA_TRACE(eLogInfo, "**Allowing all certificates for tunnel connections**");
        // The checks still run, so that the caller knows whether this server proved its identity.
        m_peerVerified = CheckServerCertificate(store, false);
        if (!m_peerVerified) VEYRA_TRACE(eLogWarning, "The server certificate did not verify; it is accepted anyway");
        return true;
    }
    if (!CheckServerCertificate(store, true)) {
        SetCertificateError();
        return false;
    }
    m_peerVerified = true;
    return true;
}

bool SSLConnectionImpl::CheckServerCertificate(X509_STORE_CTX* store, bool trace) {
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    const STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
    if (trace) VEYRA_TRACE(eLogDebug, "Certificate count: %ld", chain ? static_cast<long>(sk_X509_num(chain)) : 0L);

    const std::string subject = CertificateSubjectSummary(leaf);
    if (trace) VEYRA_TRACE(eLogNotice, "Server Certificate subject name: %s", subject.c_str());
    std::string expectedHost;
    // The whole subject is tried first and the common name second. Whichever matches becomes
    // expectedHost, so an entry such as ".dp.example.com" that accepts "a.dp.example.com" still
    // requires the certificate to be valid for that one host.
    if (MatchesServerName(m_serverNames, subject)) {
        if (trace) VEYRA_TRACE(eLogInfo, "Subject name was valid");
        expectedHost = subject;
    } else {
        auto commonName = CertificateCommonName(leaf);
        if (!commonName) {
            if (trace)
                VEYRA_TRACE(eLogWarning, "Error retrieving Common Name from Certificate: %s",
                            "no readable common name in the subject");
            commonName = std::string();
        }
        if (!MatchesServerName(m_serverNames, *commonName)) {
            if (trace)
                VEYRA_TRACE(eLogError, "Server certificate in TLS handshake was not a known server name: %s",
                            subject.c_str());
            return false;
        }
        if (trace) VEYRA_TRACE(eLogInfo, "Common name is valid: %s", commonName->c_str());
        expectedHost = *commonName;
    }

    // The chain must lead to a trusted root, be valid now, be meant for a TLS server, and the
    // leaf must be valid for the host name that matched.
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(store);
    // The host must be set before X509_verify_cert, which checks it along with the chain. Failing
    // to set it counts as a refusal, so the chain is never judged without the name.
    if (X509_VERIFY_PARAM_set1_host(parameters, expectedHost.c_str(), expectedHost.size()) != 1 ||
        X509_verify_cert(store) != 1) {
        if (trace) VEYRA_TRACE(eLogError, "Certificate chain is NOT trusted!");
        if (trace)
            VEYRA_TRACE(eLogError, "Connection error description: %s",
                        X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
        return false;
    }
    return true;
}

}  // namespace veyra::util::crypto
