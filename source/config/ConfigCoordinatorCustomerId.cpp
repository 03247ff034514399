// The machine's customer identity as the launcher tool sets it: reading the customer argument
// (an id, an id with an enrollment token, or a lookup token, each optionally after a lookup
// environment or host), the lookup of a token's customer id, and writing "cid.lic", the lookup
// preferences and the configuration store once.

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <future>

#include "config/ConfigCoordinator.h"
#include "config/ConfigCoordinatorTesting.h"
#include "config/ConfigKeys.h"
#include "config/ConfigPrefs.h"
#include "config/ConfigStore.h"
#include "logging/TraceLog.h"
#include "util/clock_us/Ticker.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/http_us/HttpTypes.h"
#include "util/httpclient_us/BaseHttpClient.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::config {

using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;
using logging::eLogWarning;

namespace {

// Turns one launcher argument into a customer id and records it on the machine.
// InitializeCustomerIDConfig drives the flow: ConvertToCustomerId splits the argument and reads a
// number directly, or asks GetCustomerIDForToken to fetch the id over HTTPS when the text is no
// number. Nothing is written until that conversion has succeeded with a non-zero id. The existence
// of the customer id file then decides between a first setup and a mere comparison with what is
// stored. The two atomics let tests redirect the port and change the wait.
constexpr std::chrono::seconds kLookupTimeLimit{15};
// Returned for a 404 answer, so callers can tell an unknown token from the eNotFound given for
// timeouts and other failed lookups.
constexpr int kLookupUnknownToken = 53;
constexpr std::size_t kMaxTracedBody = 256;

// Zero means no override: the client then gets -1 as the port.
std::atomic<uint16_t> g_lookupPort{0};
// In milliseconds; zero or less leaves kLookupTimeLimit in force.
std::atomic<int64_t> g_lookupTimeLimitMs{0};

// Decimal text to a customer id as a 32-bit unsigned cast reads it: the whole text must be a number;
// a leading "+" is accepted and a leading "-" gives the two's complement.
bool ToCustomerId(const std::string& text, uint32_t& id) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checked after each digit, so value never exceeds ten times the 32-bit maximum plus nine
        // and cannot overflow 64 bits. "4294967295" passes and "4294967296" is refused.
        if (value > 0xFFFFFFFFull) return false;
    }
    // The subtraction wraps modulo 2^32: "-1" becomes 4294967295 and "-0" stays 0.
    id = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(value)) : static_cast<uint32_t>(value);
    return true;
}

// The first part of the text split at "-".
std::string BeforeFirstDash(const std::string& text) { return text.substr(0, text.find('-')); }

// Which lookup setting the prefix names, with the trace lines of a found customer id.
enum class PrefixKind { eNone, eEnvironment, eHost, eInvalid };

// The environment names are tried before the dot test. For example, "qa1" is an environment,
// "host.name" a host and "foo" invalid.
PrefixKind ClassifyPrefix(const std::string& prefix) {
    if (prefix.empty()) return PrefixKind::eNone;
    if (ConfigCoordinator::IsTolkEnvironment(prefix)) return PrefixKind::eEnvironment;
    if (prefix.find('.') != std::string::npos) return PrefixKind::eHost;
    return PrefixKind::eInvalid;
}

// The customer id of the lookup answer: the last "customerId" member of the object, a number or a
// decimal text.
bool CustomerIdFromAnswer(const std::string& body, uint32_t& id) {
    boost::system::error_code error;
    const boost::json::value parsed = boost::json::parse(body, error);
    if (error || !parsed.is_object()) return false;
    const boost::json::value* member = nullptr;
    for (const auto& entry : parsed.as_object())
        if (entry.key() == "customerId") member = &entry.value();
    if (!member) return false;
    // Boost.JSON parses an integer as int64 whenever it fits, so 12345 takes the second branch.
    // The unsigned branch sees values above the int64 range, which the 32-bit check refuses.
    // Numbers with a fraction match no branch and fail.
    if (member->is_uint64()) {
        if (member->as_uint64() > 0xFFFFFFFFull) return false;
        id = static_cast<uint32_t>(member->as_uint64());
        return true;
    }
    if (member->is_int64()) {
        if (member->as_int64() < 0 || member->as_int64() > 0xFFFFFFFFll) return false;
        id = static_cast<uint32_t>(member->as_int64());
        return true;
    }
    if (member->is_string()) return ToCustomerId(std::string(member->as_string()), id);
    return false;
}

}  // namespace

void SetCustomerLookupPortForTest(uint16_t port) { g_lookupPort.store(port); }
void SetCustomerLookupTimeLimitForTest(std::chrono::milliseconds limit) { g_lookupTimeLimitMs.store(limit.count()); }

// Recognises a known name by its host differing from the default, which is what an unknown or
// empty name gets.
bool ConfigCoordinator::IsTolkEnvironment(const std::string& name) {
    const std::string host = GetTolkHostForEnvironment(name);
    return !host.empty() && host != kDefaultTolkHost;
}

// Splits "123.abc" into rest "123" and token "abc" at the first dot, so later dots stay in the
// token. Both strings are left untouched when there is no dot or the left part is no number, which
// lets the caller go on to treat rest as a lookup token.
void ConfigCoordinator::ParseEnrollmentToken(std::string& rest, std::string& token) {
    const std::size_t dot = rest.find('.');
    if (dot == std::string::npos) {
        VEYRA_TRACE(eLogError, "Enrollment token is not specified");
        return;
    }
    uint32_t id = 0;
    const std::string left = rest.substr(0, dot);
    if (!ToCustomerId(left, id)) return;
    token = rest.substr(dot + 1);
    rest = left;
}

boost::system::error_code ConfigCoordinator::GetCustomerIDForToken(const std::string& prefix, const std::string& rest,
                                                                   uint32_t& customerId) {
    // Just the part before the first "-" is sent: "abc-def" asks for "abc", while "-def" leaves
    // nothing and is refused.
    const std::string token = BeforeFirstDash(rest);
    // The token identifies the customer: traces name its size only.
    if (token.empty()) {
        VEYRA_TRACE(eLogError, "Customer token:%s is invalid", rest.empty() ? "" : "(empty before '-')");
        return util::MakeErrorCode(util::eInvalidParameter);
    }
    // A dotted prefix is used as the host itself. Other prefixes go through the environment table,
    // where an empty or unknown one ends up at the default host.
    const std::string host = prefix.find('.') != std::string::npos ? prefix : GetTolkHostForEnvironment(prefix);
    const uint16_t port = g_lookupPort.load();
    const int64_t limitMs = g_lookupTimeLimitMs.load();
    const std::chrono::milliseconds limit =
        limitMs > 0 ? std::chrono::milliseconds(limitMs) : std::chrono::milliseconds(kLookupTimeLimit);
    const std::string path = "/tolk/rest/v1/customerLookup?grdToken=" + detail::UrlEncode(token);

    util::HttpResponse response;
    {
        util::CourierHttpClient client(util::HttpProtocol::https, host, port == 0 ? -1 : port, nullptr,
                                       util::GetDefaultTicker());
        auto body = std::make_shared<std::string>();
        std::future<util::HttpResponse> pending;
        try {
            pending = client(util::HttpMethod::GET, path, util::HeaderMap(), std::nullopt, nullptr, body);
        } catch (const std::exception& e) {
            VEYRA_TRACE(eLogWarning, "Customer lookup could not be started: %s", e.what());
            return util::MakeErrorCode(util::eNotFound);
        }
        if (pending.wait_for(limit) != std::future_status::ready) {
            VEYRA_TRACE(eLogError, "CID lookup timed out");
            return util::MakeErrorCode(util::eNotFound);
        }
        try {
            response = pending.get();
        } catch (const std::future_error&) {
            return util::MakeErrorCode(util::eNotFound);
        }
    }
    if (response.status == 200 && !response.error) {
        if (!response.body) {
            VEYRA_TRACE(eLogError, "CID lookup failed, responseBody is NULL");
            return util::MakeErrorCode(util::eNotFound);
        }
        if (response.body->empty()) {
            VEYRA_TRACE(eLogError, "CID lookup failed, downloadSize is zero");
            return util::MakeErrorCode(util::eNotFound);
        }
        uint32_t id = 0;
        if (!CustomerIdFromAnswer(*response.body, id)) {
            VEYRA_TRACE(eLogError, "JSON parsing failed for %s",
                        response.body->substr(0, std::min(response.body->size(), kMaxTracedBody)).c_str());
            return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        }
        if (id == 0) {
            // No customer: nothing may be written for it.
            VEYRA_TRACE(eLogError, "Customer ID is 0, the lookup gave no customer");
            return util::MakeErrorCode(util::eCustIdZero);
        }
        // The one assignment to the output: every error return leaves the caller's value as it
        // was.
        customerId = id;
        return {};
    }
    if (response.status == 404) {
        VEYRA_TRACE(eLogNotice, "Received 404");
        return util::MakeErrorCode(static_cast<util::ApplicationError>(kLookupUnknownToken));
    }
    VEYRA_TRACE(eLogError, "Unexpected response: %d", static_cast<int>(response.status));
    return util::MakeErrorCode(util::eNotFound);
}

// "123" gives id 123, "qa1:123" also sets tolkenv to "qa1", "123.abc" sets enrollmentToken to
// "abc", and "abc-def" is looked up as a token. At most one of tolkenv and tolkhost is set, and a
// numeric id of 0 is reported as eCustIdZero.
boost::system::error_code ConfigCoordinator::ConvertToCustomerId(const std::string& argument, std::string& tolkenv,
                                                                 std::string& tolkhost, uint32_t& customerId,
                                                                 std::string& enrollmentToken) {
    std::string prefix;
    std::string rest = argument;
    if (const std::size_t colon = argument.find(':'); colon != std::string::npos) {
        prefix = argument.substr(0, colon);
        rest = argument.substr(colon + 1);
    }

    // Host form: "host.name:<id>".
    if (std::count(argument.begin(), argument.end(), ':') == 1 && prefix.find('.') != std::string::npos) {
        util::HttpProtocol protocol{};
        std::string host;
        std::string urlPath;
        uint16_t port = 0;
        if (!util::ParseURL(prefix, protocol, host, port, urlPath)) {
            ParseEnrollmentToken(rest, enrollmentToken);
            uint32_t id = 0;
            if (ToCustomerId(rest, id)) {
                tolkhost = prefix;
                if (id == 0) {
                    VEYRA_TRACE(eLogInfo, "Customer ID is 0, this is normal for updaters");
                    return util::MakeErrorCode(util::eCustIdZero);
                }
                customerId = id;
                VEYRA_TRACE(eLogInfo, "lexical_cast succeeded, custID: %u, tolkhost:%s", id, prefix.c_str());
                return {};
            }
            // Reached when rest is no number. ParseEnrollmentToken changes rest only if its left
            // part is a number, so rest is still intact here and the general path below can parse
            // it again and try it as a token.
            customerId = 0;
        }
    }

    // A prefix holding "-" is part of a token, not a lookup setting.
    if (prefix.find('-') != std::string::npos) {
        prefix.clear();
        // Undoes the split: "ab-c:d" was cut into prefix "ab-c" and rest "d", and now rest is
        // "ab-c:d" again, of which the lookup sends "ab".
        rest = argument;
    }

    ParseEnrollmentToken(rest, enrollmentToken);
    uint32_t id = 0;
    const bool isNumber = ToCustomerId(rest, id);
    if (isNumber && id == 0) {
        VEYRA_TRACE(eLogInfo, "Customer ID is 0, this is normal for updaters");
        return util::MakeErrorCode(util::eCustIdZero);
    }
    const char* origin = "lexical_cast succeeded";
    if (!isNumber) {
        VEYRA_TRACE(eLogInfo, "lexical_cast failed for idOrTokenStr");
        if (const boost::system::error_code error = GetCustomerIDForToken(prefix, rest, id)) return error;
        origin = "Using customer ID from Tolk";
    }
    customerId = id;
    switch (ClassifyPrefix(prefix)) {
        case PrefixKind::eNone:
            VEYRA_TRACE(isNumber ? eLogInfo : eLogNotice, "%s, custID: %u", origin, id);
            break;
        case PrefixKind::eEnvironment:
            // Kept as typed: a prefix "QA1" is matched without regard to case but handed on in
            // that form.
            tolkenv = prefix;
            VEYRA_TRACE(eLogInfo, "%s, custID: %u, tolkenv:%s", origin, id, prefix.c_str());
            break;
        case PrefixKind::eHost:
            tolkhost = prefix;
            VEYRA_TRACE(eLogInfo, "%s, custID: %u, tolkhost:%s", origin, id, prefix.c_str());
            break;
        case PrefixKind::eInvalid:
            // An invalid prefix does not fail the call. The id is used, both lookup settings stay
            // unset, and a token was looked up at the default host.
            VEYRA_TRACE(eLogWarning, "%s, custID: %u, tolk env/host was invalid", origin, id);
            break;
    }
    return {};
}

// Running it again with the same id succeeds without writing, while another id gives
// eAlreadyInitialized, so a stored identity is not replaced here.
boost::system::error_code ConfigCoordinator::InitializeCustomerIDConfig(const std::string& argument,
                                                                        const std::string& assignedUser) {
    std::string tolkenv;
    std::string tolkhost;
    std::string enrollmentToken;
    uint32_t customerId = 0;
    if (const boost::system::error_code error =
            ConvertToCustomerId(argument, tolkenv, tolkhost, customerId, enrollmentToken))
        return error;
    // ConvertToCustomerId sets at most one of the two. The check guards that rule, because the
    // choice of preference below favours tolkenv over a host.
    if (!tolkenv.empty() && !tolkhost.empty()) {
        VEYRA_TRACE(eLogError, "tolkenv and tolkhost are both set, INVALID");
        return util::MakeErrorCode(util::eTunnelInvalidState);
    }
    // The id goes back to text in plain decimal form, so "007" and "+7" both compare equal to a
    // stored "7".
    const std::string idText = std::to_string(customerId);
    const std::string path = ConfigStore::CustomerIDFilePath();
    if (path.empty()) return util::MakeErrorCode(util::eObjectNotCreated);
    std::error_code fsError;

    if (!std::filesystem::exists(path, fsError)) {
        const std::filesystem::path directory = std::filesystem::path(path).parent_path();
        // create_directories also returns false without an error when the directory already
        // exists, for example if it appeared since the test, so failure needs fsError to be set as
        // well.
        if (!std::filesystem::exists(directory, fsError) && !std::filesystem::create_directories(directory, fsError) &&
            fsError) {
            VEYRA_TRACE(eLogError, "create_directory failed with error code %d - %s", fsError.value(),
                        fsError.message().c_str());
            return util::MakeErrorCode(util::eObjectNotCreated);
        }
        boost::system::error_code result;
        if (!ConfigStore::CreateCustomerIDFile(idText, tolkenv, assignedUser)) {
            result = util::MakeErrorCode(util::eNotInitialized);
        } else {
            const char* key = !tolkenv.empty() ? "tolkenv" : (!tolkhost.empty() ? "tolkhost" : nullptr);
            if (key && !SetTolkPref(key, !tolkenv.empty() ? tolkenv : tolkhost)) {
                VEYRA_TRACE(eLogWarning, "cust id set but unable to set %s, resetting cust id", key);
                // The file marks the machine as set up. Removing it lets a later run start over
                // instead of ending in the comparison below without its lookup setting.
                std::filesystem::remove(path, fsError);
                return util::MakeErrorCode(util::eNotInitialized);
            }
            InitializeConfigStoreWith(customerId, !tolkhost.empty());
            if (!assignedUser.empty()) (void)SetTolkPref("x-assignedUser", assignedUser);
        }
        if (!enrollmentToken.empty()) {
            VEYRA_TRACE(eLogInfo, "Unobfuscating the enrollment token");
            std::string clearToken;
            // A failure to decode the token is traced and leaves result unchanged, so the customer
            // id that was set stays in place.
            const boost::system::error_code error = UnobfuscateEnrollmentToken(customerId, enrollmentToken, clearToken);
            if (error) {
                VEYRA_TRACE(eLogError, "Failed to unobfuscate enrollment token: %s", error.message().c_str());
            } else {
                (void)UpdateConfigStoreEnrollmentToken(clearToken);
            }
        }
        return result;
    }

    std::string storedId;
    std::string storedEnv;
    std::string storedUser;
    if (!ConfigStore::GetCustomerIDFromFile(storedId, storedEnv, storedUser)) {
        detail::DiagnosticLog(true, "error: customer id already set - unable to compare values");
        return util::MakeErrorCode(util::eAlreadyInitialized);
    }
    // Differences in user or environment are just traced; the id by itself decides the result.
    if (assignedUser != storedUser)
        VEYRA_TRACE(eLogWarning, "%s does not match %s", assignedUser.c_str(), storedUser.c_str());
    if (tolkenv != storedEnv) VEYRA_TRACE(eLogWarning, "%s does not match %s", tolkenv.c_str(), storedEnv.c_str());
    if (storedId == idText) {
        detail::DiagnosticLog(true, "note: customer id was already set");
        return {};
    }
    detail::DiagnosticLog(true, "error: customer id already set");
    return util::MakeErrorCode(util::eAlreadyInitialized);
}

}  // namespace veyra::config
