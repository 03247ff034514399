// The configuration coordinator's side of device enrollment: the bearer token in memory and in
// "br.lic", the enrollment exchange with the lookup host, the enrollment token's storage and
// deciphering, and the text that says why version 1 of the lookup protocol is in use.

#include <sys/stat.h>
#include <utf8.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "config/ConfigCoordinator.h"
#include "config/ConfigCoordinatorTesting.h"
#include "config/ConfigPrefs.h"
#include "config/ConfigStore.h"
#include "logging/DiagnosticLogUS.h"
#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/clock_us/Ticker.h"
#include "util/crypto_us/Aes.h"
#include "util/crypto_us/Encoding.h"
#include "util/crypto_us/Hashing.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/httpclient_us/BaseHttpClient.h"
#include "util/obfuscation_us/Obfuscation.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::config {

namespace {

// Supplies the bearer token for version 2 of the lookup protocol from memory, then from the token
// file, then by exchanging the enrollment token with the lookup host. An empty result means that
// version 1 is to be used, and a separate reason text is kept for most of those cases. The bearer
// token and its flags share one mutex, which GetBearerToken holds through file reading and the
// network request. Enrollment tokens are kept in the settings map and the store, and arrive
// enciphered under a key derived from the customer ID.
constexpr const char* kBearerTokenFile = "br.lic";
// The limit is exclusive: a file of 1024 bytes is read, one of 1025 is not.
constexpr std::size_t kMaxBearerTokenFileSize = 1025;
constexpr std::chrono::seconds kEnrollmentTimeLimit{15};
// Names the failure message in the once-only log. Writing and resetting must use the same key, or
// a later failure would stay silent.
constexpr const char* kEnrollmentFailedKey = "device-enrollment-failed";
// Whoever enciphers enrollment tokens derives the key the same way.
constexpr const char* kEnrollmentKeySalt = "veyra-enrollment-token";
// Together with the salt and key length this fixes the derived key; changing any of them makes
// tokens enciphered with the old values unreadable.
constexpr uint32_t kEnrollmentKeyRounds = 10000;
constexpr int kEnrollmentKeyLength = 32;

// Zero in either variable selects the normal behaviour.
std::atomic<uint16_t> g_enrollmentPort{0};
std::atomic<int64_t> g_enrollmentTimeLimitMs{0};

std::string BearerTokenPath() { return util::GetApplicationDataDirectory() + "/" + kBearerTokenFile; }

// A std::logic_error from the log is dropped so that a logging problem does not stop enrollment.
// The text goes through "%s", so a percent sign in it is not taken as a format.
void WriteDiagnosticOnce(const char* key, const char* text) {
    try {
        logging::DiagnosticLogUS::Instance().LogOnce(key, "%s", text);
    } catch (const std::logic_error&) {
    }
}

void ResetDiagnosticOnce(const char* key) {
    try {
        logging::DiagnosticLogUS::Instance().ResetLogOnce(key);
    } catch (const std::logic_error&) {
    }
}

}  // namespace

void SetEnrollmentPortForTest(uint16_t port) { g_enrollmentPort.store(port); }
void SetEnrollmentTimeLimitForTest(std::chrono::milliseconds limit) { g_enrollmentTimeLimitMs.store(limit.count()); }

// Both version 1 switches are tested before the cached token, so a token in memory is not handed
// out while either is on. Callers must not hold m_bearerTokenMutex.
std::string ConfigCoordinator::GetBearerToken(const std::string& tolkHost, const std::string& userName) {
    if (GetConfig("useTolkv1", false)) {
        SetTolkVersionReason("Using Tolkv1 (specified in config)");
        VEYRA_TRACE(logging::eLogInfo, "return empty bearer token as USE_TOLKV1 is true");
        return {};
    }
    {
        std::shared_lock lock(m_bearerTokenMutex);
        if (m_useTolkv1) {
            VEYRA_TRACE(logging::eLogInfo, "Retrying with TOLKV1");
            return {};
        }
    }
    // The exclusive lock stays held to the end, network request included. Threads that ask
    // meanwhile wait here and then find the token in memory, so they do not enroll a second time.
    std::unique_lock lock(m_bearerTokenMutex);
    if (!m_bearerToken.empty()) return m_bearerToken;

    const std::string path = BearerTokenPath();
    struct stat info {};
    // None of the file problems is final: each is logged and control falls through to enrollment.
    // Anything but a regular file, such as a directory, is treated as missing.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        VEYRA_TRACE(logging::eLogError, "Error: Could not locate file %s for reading", path.c_str());
    } else if (static_cast<std::size_t>(info.st_size) >= kMaxBearerTokenFileSize) {
        VEYRA_TRACE(logging::eLogWarning, "Bearer token file is too large, won't attempt to read");
    } else {
        std::string token;
        const boost::system::error_code error = util::crypto::ReadObfuscatedFileContents(path, token);
        if (error) {
            VEYRA_TRACE(logging::eLogError,
                        "Error: Unable to read bearer token from obfuscated file %s; failed with error code %d - %s",
                        path.c_str(), error.value(), error.message().c_str());
        } else {
            m_bearerToken = token;
        }
    }
    if (!m_bearerToken.empty()) {
        // A token read back from the file counts as proven, whereas one fresh from enrollment
        // starts unproven in SetBearerToken.
        m_bearerTokenProven = true;
        return m_bearerToken;
    }
    const std::string token = GetBearerTokenFromEnrollmentToken(tolkHost, userName);
    if (!token.empty()) SetBearerToken(token);
    // The member is returned rather than the local token, so the caller gets only what
    // SetBearerToken managed to save.
    return m_bearerToken;
}

// Runs with m_bearerTokenMutex held by GetBearerToken and may take the store's transaction and the
// map's lock through SetEnrollmentToken. Code holding either of those must therefore not ask for
// the bearer token, or two threads could block each other.
std::string ConfigCoordinator::GetBearerTokenFromEnrollmentToken(const std::string& tolkHost,
                                                                 const std::string& userName) {
    // Without a customer ID the request carries 4294967295, the largest 32-bit value.
    const std::string customerId = std::to_string(GetConfig("custID", static_cast<uint32_t>(4294967295U)));

    std::string computerName;
    (void)util::GetComputerName(computerName);
    std::string deviceName;
    if (util::crypto::Base64Encode(computerName, deviceName, true)) {
        VEYRA_TRACE(logging::eLogError, "Base64Encode failed for deviceName %s", computerName.c_str());
    }
    std::string requestor = userName.empty() ? std::string("Unknown") : userName;
    if (!ascii::EqualsNoCase(requestor, "SYSTEM")) {
        std::string encoded;
        if (util::crypto::Base64Encode(requestor, encoded, true)) {
            VEYRA_TRACE(logging::eLogError, "Base64Encode failed for requestor %s", requestor.c_str());
        }
        requestor = encoded;
    }

    const std::string enrollmentToken = GetConfig("enrollmentToken", "");
    std::string path = "/tolk/rest/v2/agentEnrollment?token=" + detail::UrlEncode(enrollmentToken) +
                       "&customerId=" + customerId + "&deviceId=" + detail::UrlEncode(GetConfig("machineID", "")) +
                       "&requestor=" + detail::UrlEncode(requestor) + "&deviceName=" + detail::UrlEncode(deviceName);
    if (!GetConfig("tamperProtection", true)) path += "&verboseLogging=true";

    if (enrollmentToken.empty()) {
        SetTolkVersionReason("Using Tolkv1 (missing enrollment token)");
        VEYRA_TRACE(logging::eLogInfo, "Enrollment token is empty");
        return {};
    }
    // Unlike a missing enrollment token, a missing host leaves the version reason as it was and
    // does not count as a failed enrollment.
    if (tolkHost.empty()) {
        VEYRA_TRACE(logging::eLogInfo, "tolkhost in empty while retrieving bearer token");
        return {};
    }

    util::HeaderMap headers;
    headers["X-IgnoreProxySettings"] = GetConfig("ignoreProxySettings", false) ? "yes" : "no";
    headers["X-MultipleConcurrentUsers"] = GetConfig("multipleConcurrentUsers", false) ? "yes" : "no";

    const uint16_t port = g_enrollmentPort.load();
    const int64_t limitMs = g_enrollmentTimeLimitMs.load();
    // Only a positive test value replaces the normal limit, so zero and negative values both give
    // 15 seconds.
    const std::chrono::milliseconds limit =
        limitMs > 0 ? std::chrono::milliseconds(limitMs) : std::chrono::milliseconds(kEnrollmentTimeLimit);

    std::string token;
    {
        // Port 0 becomes -1, the client's sign for the protocol's default. The conditional
        // expression has type int, so -1 is not squeezed into 16 bits.
        util::CourierHttpClient client(util::HttpProtocol::https, tolkHost, port == 0 ? -1 : port, m_pThreadPool,
                                       util::GetDefaultTicker());
        std::future<util::HttpResponse> pending;
        auto body = std::make_shared<std::string>();
        try {
            // If the call throws, the future stays invalid and the next test skips the wait;
            // waiting on an invalid future is undefined.
            pending = client(util::HttpMethod::GET, path, headers, std::nullopt, nullptr, body);
        } catch (const std::exception& e) {
            VEYRA_TRACE(logging::eLogWarning, "Bearer token request could not be started: %s", e.what());
        }
        if (!pending.valid()) {
            // Nothing was sent; the token stays empty.
        } else if (pending.wait_for(limit) != std::future_status::ready) {
            VEYRA_TRACE(logging::eLogWarning, "Bearer token request timed out");
        } else {
            util::HttpResponse response;
            try {
                // A promise dropped without an answer makes get() throw std::future_error, which
                // is turned into an ordinary cancelled error and handled like other transfer
                // failures.
                response = pending.get();
            } catch (const std::future_error& e) {
                response.error = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
            }
            if (response.error) {
                VEYRA_TRACE(logging::eLogInfo, "Bearer token download failed with error : %s(%d)",
                            response.error.message().c_str(), response.error.value());
                // The host refused the enrollment token. Clearing it in the map makes the next
                // attempt stop at the empty-token test instead of sending it again. The store's
                // copy stays, because an empty token is not written there.
                if (response.status == 401) SetEnrollmentToken("");
            } else if (response.status != 200) {
                VEYRA_TRACE(logging::eLogInfo, "Bearer token download success with status other then 200");
                // The same refusal can arrive without a transfer error, so the status is tested in
                // this branch too.
                if (response.status == 401) SetEnrollmentToken("");
            } else if (response.bytesReceived == 0 && (!response.body || response.body->empty())) {
                VEYRA_TRACE(logging::eLogWarning, "Bearer token download failed, downloadSize is zero");
            } else if (!response.body) {
                VEYRA_TRACE(logging::eLogWarning, "Bearer token download failed, responseBody is NULL");
            } else {
                // The body can still be empty here, for example when 5 bytes were counted but the
                // text is "". The test after this block treats that as a failed enrollment.
                token = *response.body;
                VEYRA_TRACE(logging::eLogInfo, "Bearer token received (%zu bytes)", token.size());
            }
        }
        // The client's destruction stops a transfer still running; the pool thread ends it.
    }

    if (!token.empty()) {
        SetTolkVersionReason("");
        // Success re-arms the once-only message, so a later failure is logged again, while
        // repeated failures in between produce one line.
        ResetDiagnosticOnce(kEnrollmentFailedKey);
    } else {
        SetTolkVersionReason("Using Tolkv1 (enrollment failed)");
        WriteDiagnosticOnce(kEnrollmentFailedKey, "Tolkv2 enrollment failed");
    }
    return token;
}

// Expects the caller to hold m_bearerTokenMutex and does not lock it itself, because
// GetBearerToken calls it with the lock held.
void ConfigCoordinator::SetBearerToken(const std::string& token) {
    const std::string path = BearerTokenPath();
    const boost::system::error_code error = util::crypto::WriteObfuscatedTextToFile(path, token);
    // Memory follows the file: if the write fails, the earlier token and its proven flag stay
    // unchanged.
    if (error) {
        VEYRA_TRACE(logging::eLogError,
                    "Error: Unable to write bearer token to file %s; failed with error code %d - %s", path.c_str(),
                    error.value(), error.message().c_str());
        return;
    }
    ::chmod(path.c_str(), 0600);
    m_bearerToken = token;
    m_bearerTokenProven = false;
}

// The locking entry point for callers outside the enrollment path, for example when a replacement
// token arrives.
void ConfigCoordinator::UpdateBearerToken(const std::string& token) {
    std::unique_lock lock(m_bearerTokenMutex);
    SetBearerToken(token);
}

// While the flag is set, GetBearerToken returns an empty token without reading the file or
// enrolling. The token itself is kept and becomes available again when the flag is cleared.
void ConfigCoordinator::SetUseTolkv1(bool useTolkv1) {
    std::unique_lock lock(m_bearerTokenMutex);
    m_useTolkv1 = useTolkv1;
}

void ConfigCoordinator::SetBearerTokenProven(bool proven) {
    std::unique_lock lock(m_bearerTokenMutex);
    m_bearerTokenProven = proven;
}

// Shares the token's mutex, so it can wait as long as an enrollment request runs in another
// thread.
bool ConfigCoordinator::IsBearerTokenProven() const {
    std::shared_lock lock(m_bearerTokenMutex);
    return m_bearerTokenProven;
}

// The reason has its own mutex because it is set in the middle of enrollment, while the token's
// mutex is held. Readers of the text therefore need not wait for the network.
void ConfigCoordinator::SetTolkVersionReason(const std::string& reason) {
    std::unique_lock lock(m_tolkVersionReasonMutex);
    m_tolkVersionReason = reason;
}

std::string ConfigCoordinator::GetTolkVersionReason() const {
    std::shared_lock lock(m_tolkVersionReasonMutex);
    return m_tolkVersionReason;
}

// The map takes the new token whatever the store answers, so the running agent uses it even if it
// could not be stored. The store update opens a second transaction inside this one, so
// transactions must be able to nest.
void ConfigCoordinator::SetEnrollmentToken(const std::string& token) {
    // The store's transaction first, then the map's lock: the order every writer keeps.
    ConfigStoreTransaction transaction;
    std::unique_lock lock(m_configStoreMutex);
    m_configStoreMap["enrollmentToken"] = token;
    (void)UpdateConfigStoreEnrollmentToken(token);
}

boost::system::error_code ConfigCoordinator::UpdateConfigStoreEnrollmentToken(const std::string& token) {
    // An empty token reports success without opening the store, so clearing affects the map alone.
    if (token.empty()) return {};
    ConfigStoreTransaction transaction;
    ConfigStore store(false, 0);
    if (store.GetStatus()) {
        VEYRA_TRACE(logging::eLogWarning, "LoadConfigStore failed with error: %s", store.GetStatus().message().c_str());
        return store.GetStatus();
    }
    if (!store.SetEnrollmentToken(token)) {
        VEYRA_TRACE(logging::eLogWarning, "Enrollment token not stored: longer than %u bytes",
                    static_cast<unsigned>(ConfigStoreReader::kMaxEnrollmentTokenLength));
        return util::MakeErrorCode(util::eInvalidParameter);
    }
    if (!store.Commit()) return boost::system::errc::make_error_code(boost::system::errc::io_error);
    return {};
}

// Derives the key from the customer ID and then deciphers. The output is cleared first, so after
// any error the caller holds an empty token and not an old one.
boost::system::error_code ConfigCoordinator::UnobfuscateEnrollmentToken(uint32_t customerId,
                                                                        const std::string& encrypted,
                                                                        std::string& token) {
    token.clear();
    std::string key;
    boost::system::error_code error = DecryptionKeyFromCustId(customerId, key);
    if (error) {
        VEYRA_TRACE(logging::eLogError, "Failed to derive key for customer: %u", customerId);
        return error;
    }
    error = DecryptEnrollmentToken(encrypted, key, token);
    if (error) {
        VEYRA_TRACE(logging::eLogError, "Failed to decrypt enrollment token for customer: %u", customerId);
        return error;
    }
    return {};
}

// The password is the ID's decimal text, "1234" for customer 1234, so the same ID gives the same
// key on each call.
boost::system::error_code ConfigCoordinator::DecryptionKeyFromCustId(uint32_t customerId, std::string& key) {
    const boost::system::error_code error = util::crypto::PBKDF2(std::to_string(customerId), kEnrollmentKeySalt,
                                                                 kEnrollmentKeyRounds, kEnrollmentKeyLength, key);
    if (error) VEYRA_TRACE(logging::eLogError, "Failed to derive key for customer: %u", customerId);
    return error;
}

boost::system::error_code ConfigCoordinator::DecryptEnrollmentToken(const std::string& encrypted,
                                                                    const std::string& key, std::string& token) {
    util::AutoBuffer cipher;
    util::crypto::Base64Decode(encrypted, cipher, true);
    // Failed decoding is recognised by the empty buffer; the call's own result is not examined.
    if (cipher.Empty()) {
        VEYRA_TRACE(logging::eLogError, "Failed to base64 decode enrollment token");
        return util::MakeErrorCode(util::eInvalidParameter);
    }
    // The cipher receives only a pointer to the key, with no length, so a shorter key would be
    // read past its end.
    if (key.size() != static_cast<std::size_t>(kEnrollmentKeyLength))
        return util::MakeErrorCode(util::eInvalidParameter);
    util::AutoBuffer clear;
    const boost::system::error_code error =
        util::crypto::PerformAesECB(cipher, reinterpret_cast<const uint8_t*>(key.data()), nullptr, true, clear);
    if (error) {
        VEYRA_TRACE(logging::eLogError, "Failed to decrypt enrollment token. ErrorCode: %d, %s", error.value(),
                    error.message().c_str());
        return error;
    }
    token.assign(reinterpret_cast<const char*>(clear.Data()), clear.Size());
    // Decrypting with a wrong key may give meaningless bytes without an error. Bytes that are not
    // valid UTF-8 are rejected here and cleared, so they never reach the caller as a token.
    if (!utf8::is_valid(token.begin(), token.end())) {
        VEYRA_TRACE(logging::eLogError, "Enrollment Token decryption did not produce utf8 characters");
        token.clear();
        return util::MakeErrorCode(util::eCipherNotCreated);
    }
    return {};
}

}  // namespace veyra::config
