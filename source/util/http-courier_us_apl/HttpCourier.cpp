#include "util/http-courier_us_apl/HttpCourier.h"

#include <atomic>

#include "logging/TraceLog.h"
#include "pac/PacEvaluator.h"
#include "proxy/SystemProxySettings.h"
#include "urlsession/UrlSession.h"
#include "util/http-courier_us_apl/HttpCourier_apl.h"
#include "util/http_us/HttpMessage.h"
#include "util/threading_us/ThreadGroup.h"

namespace veyra::util {

namespace {
std::atomic<int32_t> g_courierCount{0};
std::mutex g_platformMutex;
HttpCourierPlatform g_platform;

HttpCourierPlatform MachinePlatform() {
    static const HttpCourierPlatform native = [] {
        HttpCourierPlatform p;
        p.proxySettings = platform::CreateMachineSystemProxySettings();
        p.pacEvaluator = platform::CreateMachinePacEvaluator();
        platform::MachineUrlSessionOptions options;
        options.threadStarted = [](const std::thread& thread) { LogThread(thread, "HttpCourier URL session"); };
        p.sessions = platform::CreateMachineUrlSessionFactory(p.proxySettings, p.pacEvaluator, options);
        return p;
    }();
    return native;
}

HttpCourierPlatform Complete(HttpCourierPlatform platform) {
    const HttpCourierPlatform native = MachinePlatform();
    if (!platform.proxySettings) platform.proxySettings = native.proxySettings;
    if (!platform.pacEvaluator) platform.pacEvaluator = native.pacEvaluator;
    if (!platform.sessions) platform.sessions = native.sessions;
    return platform;
}
}  // namespace

HttpCourierPlatform GetDefaultHttpCourierPlatform() {
    std::lock_guard lock(g_platformMutex);
    return Complete(g_platform);
}

void SetDefaultHttpCourierPlatform(HttpCourierPlatform platform) {
    std::lock_guard lock(g_platformMutex);
    g_platform = std::move(platform);
}

std::shared_ptr<HttpCourier> HttpCourier::Create(const std::string& userAgent) {
    return Create(userAgent, GetDefaultHttpCourierPlatform());
}

std::shared_ptr<HttpCourier> HttpCourier::Create(const std::string& userAgent, HttpCourierPlatform platform) {
    return std::make_shared<HttpCourier_apl>(userAgent, Complete(std::move(platform)));
}

HttpCourier::HttpCourier(const std::string& userAgent)
    : m_userAgent(userAgent),
      m_courierNumber(++g_courierCount),
      m_courierTag("(c" + std::to_string(m_courierNumber) + ")") {}

HttpCourier::~HttpCourier() = default;

void HttpCourier::SetDelegate(std::weak_ptr<HttpCourierProgressDelegate> delegate) {
    std::lock_guard lock(m_settingsMutex);
    m_delegate = std::move(delegate);
}

std::shared_ptr<HttpCourierProgressDelegate> HttpCourier::GetDelegate() const {
    std::lock_guard lock(m_settingsMutex);
    return m_delegate.lock();
}

void HttpCourier::AddRequestHeader(const std::string& name, const std::string& value) {
    // A line break would let the text forge further header lines: such a header is never sent.
    if (http::ContainsLineBreak(name) || http::ContainsLineBreak(value) || name.find(':') != std::string::npos) {
        VEYRA_TRACE(logging::eLogError, "%s Refusing request header '%s': line break or colon in it",
                    m_courierTag.c_str(), http::ContainsLineBreak(name) ? "(unprintable)" : name.c_str());
        return;
    }
    std::lock_guard lock(m_settingsMutex);
    m_additionalHeaders[name] = value;
}

void HttpCourier::RemoveRequestHeader(const std::string& name) {
    std::lock_guard lock(m_settingsMutex);
    m_additionalHeaders.erase(name);
}

HeaderMap HttpCourier::GetAdditionalHeaders() const {
    std::lock_guard lock(m_settingsMutex);
    return m_additionalHeaders;
}

std::string HttpCourier::GetRequestTag() const {
    std::lock_guard lock(m_settingsMutex);
    return m_requestTag;
}

void HttpCourier::NextRequest() {
    const int32_t count = ++m_requestCount;
    std::lock_guard lock(m_settingsMutex);
    m_requestTag = "(c" + std::to_string(m_courierNumber) + "r" + std::to_string(count) + ")";
}

}  // namespace veyra::util
