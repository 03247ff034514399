#include "speedtest_us_dsk/SpeedTestRequest.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "speedtest_us_dsk/SpeedTestError.h"
#include "util/clock_us/Ticker.h"

namespace veyra::speedtest {

namespace {

bool ContainsAny(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* word : words)
        if (text.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

const std::string& UserAgentResolver::GetUserAgent() {
    static const std::string agent = std::string(kToolTitle) + " " + kToolVersion;
    return agent;
}

boost::system::error_code MapServiceRefusal(const boost::system::error_code& error, const std::string& body) {
    if (!error || error.category() != util::GetHttpResponseErrorCategory()) return error;
    if (error.value() == 404) return MakeSpeedTestError(eFileNotFound);
    if (error.value() != 403 || body.empty()) return error;
    const std::string text = boost::algorithm::to_lower_copy(body);
    if (boost::algorithm::starts_with(text, "no token")) return MakeSpeedTestError(eNoToken);
    if (ContainsAny(text, {"openssl"})) return MakeSpeedTestError(eServerOpenSsl);
    if (ContainsAny(text, {"json"})) return MakeSpeedTestError(eServerJson);
    if (ContainsAny(text, {"rsa"})) return MakeSpeedTestError(eServerRsa);
    if (ContainsAny(text, {"jwk", "kid", "key", "segments", "invalid"})) return MakeSpeedTestError(eTokenMalformed);
    if (ContainsAny(text, {"algorithm", "null"}) || boost::algorithm::starts_with(text, "cannot handle token prior to"))
        return MakeSpeedTestError(eTokenMalformed);
    if (ContainsAny(text, {"signature"})) return MakeSpeedTestError(eSignatureFailed);
    if (ContainsAny(text, {"expired"})) return MakeSpeedTestError(eTokenExpired);
    return error;
}

std::shared_ptr<SpeedTestRequest> SpeedTestRequest::Create(const Url& file, const ConnectionOptions& options,
                                                           const util::HeaderMap& extraHeaders) {
    return std::shared_ptr<SpeedTestRequest>(new SpeedTestRequest(file, options, extraHeaders));
}

SpeedTestRequest::SpeedTestRequest(const Url& file, const ConnectionOptions& options,
                                   const util::HeaderMap& extraHeaders)
    : m_body(std::make_shared<std::string>()) {
    m_response.error = GenericError(EINVAL);
    util::HeaderMap headers = extraHeaders;
    if (!options.token.empty()) headers[kTokenHeader] = options.token;

    const bool viaProxy = options.proxy.InUse();
    const std::string& host = viaProxy ? options.proxy.host : file.host;
    const uint16_t port = viaProxy ? options.proxy.port : file.port;
    const util::HttpProtocol protocol = port == 443 ? util::HttpProtocol::https : util::HttpProtocol::http;
    m_client = std::make_unique<SpeedTestHttpClient>(protocol, host, port, nullptr, util::GetDefaultTicker());

    // Through a proxy the target names the file's server; its port is written unless it is 80, so
    // that the proxy reaches the same server as a direct download would.
    std::string target = file.path;
    if (viaProxy)
        target = "http://" + util::BracketedHost(file.host) + (file.port == 80 ? "" : ":" + std::to_string(file.port)) +
                 file.path;
    util::HttpRequest request(util::HttpMethod::GET, target, std::move(headers), util::kNoBody, {}, m_body);
    request.bodySinkLimit = kKeptBodyBytes;
    m_pending = (*m_client)(std::move(request));
}

SpeedTestRequest::~SpeedTestRequest() = default;

const DownloadResponse& SpeedTestRequest::GetResponse(Seconds seconds) {
    if (m_collected) return m_response;
    m_collected = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<Seconds>(seconds, 0));
    const std::future_status status = WaitInterruptible(m_pending, deadline);
    if (status == std::future_status::deferred) {
        m_response.error = GenericError(ECANCELED);
        return m_response;
    }
    if (status != std::future_status::ready) {
        m_response.error = boost::system::error_code(ETIMEDOUT, boost::system::system_category());
        return m_response;
    }
    util::HttpResponse response;
    try {
        response = m_pending.get();
    } catch (const std::future_error&) {
        response.error = boost::asio::error::connection_aborted;
    }
    m_response.body = response.body ? *response.body : *m_body;
    m_response.bytes = response.bytesReceived;
    // The phases' whole milliseconds summed lose up to a millisecond each: a transport's own total
    // in microseconds, where it gives one, keeps a short download's time (and so its speed).
    const int64_t phasesMs = response.resolveTimeMs + response.connectTimeMs + response.handshakeTimeMs +
                             response.sendTimeMs + response.waitTimeMs + response.receiveTimeMs;
    m_response.elapsedUs = response.elapsedUs > 0 ? response.elapsedUs : phasesMs * 1000;
    m_response.elapsedMs = m_response.elapsedUs / 1000;
    m_response.error = MapServiceRefusal(response.error, m_response.body);
    return m_response;
}

}  // namespace veyra::speedtest
