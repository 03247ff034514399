#include "speedtest_us_dsk/SpeedTestProcedure.h"

#include <algorithm>
#include <cctype>

#include "logging/TraceLog.h"
#include "speedtest_us_dsk/Interruption.h"
#include "speedtest_us_dsk/SpeedTestError.h"
#include "speedtest_us_dsk/SpeedTestEvents.h"
#include "speedtest_us_dsk/SpeedTestRequest.h"
#include "util/httpclient_us/BaseHttpClient.h"
#include "util/preferences_us/Preferences_osx.h"
#include "util/stats-collector_us/StatsCollector.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelServices.h"
#include "veyra_us/openvpn-comm/in-tunnel/PodDetails.h"
#include "veyra_us/openvpn-comm_dsk/TunnelDesktopServices.h"

namespace veyra::speedtest {

using boost::system::error_code;
using namespace logging;
namespace R = RTStatsComponent;

namespace {

constexpr const char* kProtectedStatus = "protected";
constexpr const char* kPodCheckPath = "/api/v1/";
constexpr const char* kCheckAuthPath = "/api/v1/check_auth";
constexpr const char* kBypassHeader = "X-Bypass-VeyrAgent";

Url EmptyFile() { return Url{"", 0, "/", {}}; }

bool IsProtected(const PodCheck& podCheck) { return podCheck && podCheck->status == kProtectedStatus; }

// Switches the bypass off when the test leaves by any way after asking for it.
class BypassGuard {
public:
    explicit BypassGuard(const ServiceSettings& settings) : m_settings(settings) {}
    ~BypassGuard() { Release(); }
    BypassGuard(const BypassGuard&) = delete;
    BypassGuard& operator=(const BypassGuard&) = delete;
    void Arm() { m_armed = true; }
    void Release() {
        if (!m_armed) return;
        m_armed = false;
        (void)CheckAgentBypass(m_settings, false);
    }

private:
    const ServiceSettings& m_settings;
    bool m_armed = false;
};

error_code EndTest(const error_code& error, bool isProtected, std::vector<SpeedRunResult> runs) {
    util::LogStats(stats::RunSpeedTest::Results{error, isProtected, std::move(runs)});
    return error;
}

}  // namespace

ServiceSettings LoadServiceSettings() {
    ServiceSettings settings;
    settings.podHost = openvpn::kDefaultPodCheckHost;
    settings.podApiKey = openvpn::kDefaultPodApiKey;
    settings.speedtestDomain = openvpn::kDefaultSpeedtestDomain;
    try {
        util::Preferences_osx preferences(util::kVeyraAppKey);
        std::string value;
        if (preferences.GetPref(util::kVeyraAppKey, openvpn::kPodCheckHostSetting, value) && !value.empty())
            settings.podHost = value;
        if (preferences.GetPref(util::kVeyraAppKey, "podApiKey", value) && !value.empty()) settings.podApiKey = value;
        if (preferences.GetPref(util::kVeyraAppKey, openvpn::kSpeedtestDomainSetting, value) && !value.empty())
            settings.speedtestDomain = value;
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogWarning, "Could not read the preferences: %s", error.what());
    }
    return settings;
}

std::string RegionalHost(const ServiceSettings& settings, const std::string& region) {
    const bool valid = !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
    });
    return valid ? region + "." + settings.speedtestDomain : std::string();
}

Url GetTestFile(const ServiceSettings& settings, const TestFileSearch& search, PodCheck& podCheck) {
    std::string host = search.host;
    if (host.empty()) {
        if (!podCheck) podCheck = DoPodCheck(settings, search.connection);
        if (podCheck->region) host = RegionalHost(settings, *podCheck->region);
    }
    if (host.empty()) {
        util::LogStats(stats::GetTestFile::Results{GenericError(EINVAL), {0, EmptyFile()}});
        return EmptyFile();
    }
    util::LogStats(stats::GetTestFile::Start{search});

    std::optional<stats::GetTestFile::Attempt> success;
    stats::GetTestFile::Attempt attempt;
    for (uint64_t size = search.firstSize; size >= 1 && size <= search.largestSize; size *= 2) {
        attempt = {size, Url{host, search.port, search.pathPrefix + std::to_string(size) + search.pathSuffix, {}}};
        util::LogStats(attempt);
        const Seconds wait = success ? search.timeThreshold : search.connection.timeout;
        const auto request = SpeedTestRequest::Create(attempt.file, search.connection);
        const error_code error = request->GetResponse(wait).error;
        if (error.value() == ETIMEDOUT && success && InterruptSignal() == 0) {
            util::LogStats(stats::GetTestFile::Results{{}, *success});
            return success->file;
        }
        if (error) {
            util::LogStats(stats::GetTestFile::Results{error, {0, EmptyFile()}});
            VEYRA_TRACE(eLogCritical, "Error downloading file (%s)", error.message().c_str());
            Url empty = EmptyFile();
            if (error.category() == GetSpeedTestCategory() || InterruptSignal() != 0) empty.error = error;
            return empty;
        }
        success = attempt;
    }
    // Every size fitted within the threshold (or none was tried): no size tells the line's speed
    // apart, so there is no file to measure with.
    util::LogStats(stats::GetTestFile::Results{GenericError(EINVAL), {0, EmptyFile()}});
    return EmptyFile();
}

R::PodStats DoPodCheck(const ServiceSettings& settings, const ConnectionOptions& options, error_code* failure) {
    const auto failed = [failure](const error_code& error) {
        if (failure) *failure = error;
        return R::PodStats{};
    };
    if (failure) failure->clear();
    util::LogStats(stats::DoPodCheck::Start{options.proxy});
    ConnectionOptions checkOptions;
    checkOptions.proxy = options.proxy;
    checkOptions.timeout = settings.podCheckWait;
    // The key travels in a header, as the agent's own pod request sends it, never in the URL.
    const auto request = SpeedTestRequest::Create(Url{settings.podHost, settings.podPort, kPodCheckPath, {}},
                                                  checkOptions, {{openvpn::kPodApiKeyHeader, settings.podApiKey}});
    const DownloadResponse& response = request->GetResponse(settings.podCheckWait);
    if (response.error) {
        util::LogStats(stats::DoPodCheck::Results{response.error, {}});
        VEYRA_TRACE(eLogWarning, "Error requesting protection status (%s)", response.error.message().c_str());
        return failed(response.error);
    }
    if (response.body.empty()) {
        util::LogStats(stats::DoPodCheck::Results{GenericError(EIO), {}});
        VEYRA_TRACE(eLogWarning, "Empty response when requesting protection status");
        return failed(GenericError(EIO));
    }
    R::PodStats pod;
    // A body longer than the kept part is cut and so fails to parse.
    const error_code parse = response.bytes > static_cast<int64_t>(response.body.size())
                                 ? GenericError(EINVAL)
                                 : openvpn::ReadPodDetails(response.body, pod);
    if (parse) {
        const error_code error = GenericError(EINVAL);
        util::LogStats(stats::DoPodCheck::Results{error, {}});
        VEYRA_TRACE(eLogError, "Error parsing pod check. Error code %s: %s", std::to_string(error.value()).c_str(),
                    error.message().c_str());
        return failed(error);
    }
    util::LogStats(stats::DoPodCheck::Results{{}, pod});
    return pod;
}

bool CheckAgentBypass(const ServiceSettings& settings, bool on) {
    try {
        util::PacHttpClient client(util::HttpProtocol::http, settings.podHost, settings.podPort, nullptr,
                                   util::GetDefaultTicker());
        util::HeaderMap headers{{kBypassHeader, on ? "true" : "false"}};
        std::future<util::HttpResponse> pending = client(util::HttpMethod::HEAD, kCheckAuthPath, headers);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings.bypassWait);
        // Switching off is waited for even after an interruption: it is the way out.
        const std::future_status status = on ? WaitInterruptible(pending, deadline) : pending.wait_until(deadline);
        return status == std::future_status::ready && !pending.get().error;
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "Bypass request failed: %s", error.what());
        return false;
    }
}

error_code RunSpeedTest(const ServiceSettings& settings, const SpeedTestParameters& parameters, PodCheck& podCheck,
                        bool bypass, bool* bypassRefused) {
    if (bypassRefused) *bypassRefused = false;
    const auto refused = [&] {
        VEYRA_TRACE(eLogError, "Bypass request failed");
        if (bypassRefused) *bypassRefused = true;
        return EndTest(GenericError(EIO), false, {});
    };
    util::LogStats(stats::RunSpeedTest::Start{parameters});
    BypassGuard guard(settings);
    if (bypass) {
        // The agent acts on the request as it passes, whatever becomes of the answer: from here on
        // every way out switches the bypass off again.
        guard.Arm();
        if (!CheckAgentBypass(settings, true)) return refused();
        // The traffic counts as unprotected only when a pod check made through the bypass says so.
        // The request passes through the agent to the pod-information host whether or not the
        // agent grants it (it refuses a program not signed as it is), so an answer alone grants
        // nothing: traffic that the pod check still finds protected tells the refusal. A pod check
        // that fails (late, empty, unreadable) shows nothing either, and the way it leaves unknown
        // may well be the protected one: that too ends the test as a refusal, never as a
        // measurement of the direct way.
        error_code podFailure;
        podCheck = DoPodCheck(settings, parameters.connection, &podFailure);
        if ((podFailure || IsProtected(podCheck)) && InterruptSignal() == 0) return refused();
    } else if (podCheck) {
        util::LogStats(stats::DoPodCheck::Results{{}, *podCheck});
    } else {
        podCheck = DoPodCheck(settings, parameters.connection);
    }
    if (InterruptSignal() != 0) return EndTest(GenericError(ECANCELED), false, {});

    const bool isProtected = IsProtected(podCheck);
    const Protection required = parameters.protection;
    if ((required == eProtected && !isProtected) || (required == eAuto && !bypass && !isProtected)) {
        VEYRA_TRACE(eLogError, "Test requires Veyr protection, but connection is not protected.");
        return EndTest(GenericError(ENOTCONN), false, {});
    }
    if ((required == eUnprotected && isProtected) || (required == eAuto && bypass && isProtected)) {
        VEYRA_TRACE(eLogError, "Test requires NO Veyr protection, but connection is protected.");
        return EndTest(GenericError(EISCONN), false, {});
    }

    std::vector<SpeedRunResult> runs;
    for (uint16_t run = 0; run < parameters.num_runs; ++run) {
        SpeedRunResult result = DoSpeedRun(run, parameters);
        if (result.error && result.abort) return EndTest(result.error, isProtected && !bypass, std::move(runs));
        runs.push_back(result);
    }
    guard.Release();
    // Runs that all failed measured nothing: the test fails with the last run's error, so that no
    // caller takes it for a measurement.
    if (!runs.empty() && std::all_of(runs.begin(), runs.end(), [](const SpeedRunResult& r) { return bool(r.error); })) {
        const error_code failure = runs.back().error;
        return EndTest(failure, isProtected && !bypass, std::move(runs));
    }
    return EndTest({}, isProtected && !bypass, std::move(runs));
}

SpeedRunResult DoSpeedRun(uint16_t run, const SpeedTestParameters& parameters) {
    util::LogStats(stats::DoSpeedRun::Start{run, parameters});
    const auto request = SpeedTestRequest::Create(parameters.file, parameters.connection);
    const DownloadResponse& response = request->GetResponse(parameters.connection.timeout);
    SpeedRunResult result;
    if (!response.error) {
        result.size_bytes = response.bytes;
        result.time_ms = response.elapsedMs;
        result.time_us = response.elapsedUs;
        util::LogStats(stats::DoSpeedRun::Results{run, {}, result});
        return result;
    }
    result.error = response.error;
    util::LogStats(stats::DoSpeedRun::Results{run, result.error, result});
    const bool refused = (response.error.category() == util::GetHttpResponseErrorCategory() &&
                          response.error.value() >= 400 && response.error.value() <= 499) ||
                         response.error.category() == GetSpeedTestCategory();
    if (run == 0 && refused) {
        VEYRA_TRACE(eLogCritical, "Error downloading file (%s)", response.error.message().c_str());
        result.abort = true;
    } else {
        VEYRA_TRACE(eLogError, "Error downloading file (%s)", response.error.message().c_str());
    }
    // An interrupted tool stops at once, whichever run it was in.
    if (InterruptSignal() != 0) result.abort = true;
    return result;
}

}  // namespace veyra::speedtest
