/*
 * Gives tests of the lookup client a fake configuration, fake peers and a fake clock, and keeps
 * what the client did in public fields that a test can read. The configuration answers from maps
 * and plain values, the peers turn notifications into text lines, and the clock stands still until
 * a test advances it. A test prepares values, lets the client run, ends the monitor's waits one by
 * one, then checks lines, counters and stored values. Each fake has its own non-recursive mutex,
 * so a method that holds it must not call another method that locks it.
 */
#pragma once
// Stand-ins for the lookup client's surroundings: configuration in memory, recording peers and a
// monitor clock that the test moves.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "veyra_us/tolk-comm/TolkCommEnvironment.h"

namespace veyra::test {

class InMemoryTolkConfig final : public TolkConfigAccess {
public:
    // A value in settings hides one of the same key in cloud, and the default is used only when
    // neither map has the key. A key stored with an empty string counts as present, so the empty
    // string is returned.
    std::string GetConfig(const std::string& key, const std::string& defaultValue) override {
        std::lock_guard lock(m);
        if (auto it = settings.find(key); it != settings.end()) return it->second;
        if (auto it = cloud.find(key); it != cloud.end()) return it->second;
        return defaultValue;
    }
    void Set(const std::string& key, const std::string& value) {
        std::lock_guard lock(m);
        settings[key] = value;
    }
    void SetConfigsFromTolk(const std::map<std::string, std::string>& values, bool merge) override {
        std::lock_guard lock(m);
        // Without merge the earlier cloud values go, but settings is left alone, so a key that a
        // test put there with Set still wins in GetConfig.
        if (!merge) cloud.clear();
        for (const auto& [k, v] : values) cloud[k] = v;
    }
    void SetDPConnectList(const std::vector<config::DatapodConnectionListItem>& list) override {
        std::lock_guard lock(m);
        // An empty current list does not replace previous. After lists A and then B, previous is
        // A; if the list is then cleared and C is set, previous is still A.
        if (!current.empty()) previous = current;
        current = list;
        ++connectListSignals;
    }
    void GetDPConnectList(std::vector<config::DatapodConnectionListItem>& list) override {
        std::lock_guard lock(m);
        // Appends to the caller's vector without clearing it, so entries already there stay in
        // front.
        list.insert(list.end(), current.begin(), current.end());
    }
    void GetPreviousDPConnectList(std::vector<config::DatapodConnectionListItem>& list) override {
        std::lock_guard lock(m);
        list.insert(list.end(), previous.begin(), previous.end());
    }
    void ClearDPConnectList() override {
        std::lock_guard lock(m);
        current.clear();
    }
    void ClearPreviousDPConnectList() override {
        std::lock_guard lock(m);
        previous.clear();
    }
    void SetForwardPorts(const std::vector<uint16_t>& ports) override {
        std::lock_guard lock(m);
        forwardPorts = ports;
    }
    void SetGeoInfo(const std::optional<config::GeoStruct>& g) override {
        std::lock_guard lock(m);
        geo = g;
    }
    std::optional<config::GeoStruct> GetGeoInfo() override {
        std::lock_guard lock(m);
        return geo;
    }
    void SetDisableReasonsList(const std::vector<std::string>& reasons) override {
        std::lock_guard lock(m);
        disableReasons = reasons;
    }
    void SetSpeedtestRequest(const std::optional<config::SpeedtestRequest>& request) override {
        std::lock_guard lock(m);
        speedtest = request;
    }
    bool UpdateConfigStoreFromTolk() override { return false; }
    void SignalSettingUsedByUIChanged() override { ++uiSignals; }
    bool GetDeviceTags(std::string& tags) override {
        // No lock is taken here because GetConfig locks m itself. A setting of "a:b" comes out as
        // "a,b"; without tags the output is emptied and the result is false.
        tags = GetConfig("deviceTags", "");
        for (auto& c : tags)
            if (c == ':') c = ',';
        return !tags.empty();
    }
    std::string GetTolkHostForEnvironment(const std::string& environment) override {
        // The top-level domain "invalid" is reserved and does not resolve, so a host built here
        // cannot lead to a real server.
        return environment == "none" ? "none" : environment + ".tolk.invalid";
    }
    std::string GetBearerToken(const std::string&, const std::string&) override {
        std::lock_guard lock(m);
        // Expiry comes first: the result is empty and no enrollment takes place, even if a token
        // is stored. Otherwise the first call without a token enrolls, and later calls return the
        // stored token without raising enrollments again.
        if (bearerExpired) return {};
        if (bearerToken.empty() && !enrollmentBearer.empty()) {
            bearerToken = enrollmentBearer;  // the enrollment exchange
            ++enrollments;
        }
        return bearerToken;
    }
    void UpdateBearerToken(const std::string& token) override {
        std::lock_guard lock(m);
        bearerToken = token;
        // A new token has to be confirmed again. The expired flag is not touched, so
        // GetBearerToken keeps returning an empty string until SetBearerTokenExpired(false).
        bearerConfirmed = false;
    }
    void SetBearerTokenExpired(bool expired) override {
        std::lock_guard lock(m);
        bearerExpired = expired;
    }
    void SetBearerTokenConfirmed() override {
        std::lock_guard lock(m);
        bearerConfirmed = true;
    }
    bool IsBearerTokenConfirmed() override {
        std::lock_guard lock(m);
        return bearerConfirmed;
    }
    void SetTolkVersionReason(const std::string& reason) override {
        std::lock_guard lock(m);
        versionReason = reason;
    }
    boost::system::error_code UnobfuscateEnrollmentToken(uint32_t, const std::string& token,
                                                         std::string& plain) override {
        // The token "bad" is the way to provoke a failure, and plain then keeps its old content.
        // Any other token succeeds, so "abc" gives "plain-abc".
        if (token == "bad") return boost::system::error_code(EINVAL, boost::system::generic_category());
        plain = "plain-" + token;
        return {};
    }
    void SetEnrollmentToken(const std::string& token) override {
        std::lock_guard lock(m);
        settings["enrollmentToken"] = token;
    }
    bool SetUninstallToken(const std::string& hash, const std::string& salt) override {
        std::lock_guard lock(m);
        // The vector holds two elements even when both strings are empty, so UninstallTokenExists
        // reports true after any call of this method.
        uninstall = {hash, salt};
        return true;
    }
    void DeleteUninstallToken() override {
        std::lock_guard lock(m);
        uninstall.clear();
        // Counts calls, including those made when no token was stored.
        ++uninstallDeletes;
    }
    bool UninstallTokenExists() override {
        std::lock_guard lock(m);
        return !uninstall.empty();
    }

    std::mutex m;
    std::map<std::string, std::string> settings, cloud;
    std::vector<config::DatapodConnectionListItem> current, previous;
    int connectListSignals = 0;
    std::vector<uint16_t> forwardPorts;
    std::optional<config::GeoStruct> geo;
    std::vector<std::string> disableReasons;
    std::optional<config::SpeedtestRequest> speedtest;
    std::atomic<int> uiSignals{0};
    std::string bearerToken, enrollmentBearer, versionReason;
    int enrollments = 0;
    bool bearerExpired = false, bearerConfirmed = false;
    std::vector<std::string> uninstall;
    int uninstallDeletes = 0;
};

class RecordingPeers final : public TolkCommPeers {
public:
    void Record(const std::string& line) {
        std::lock_guard lock(m);
        calls.push_back(line);
    }
    void SendServiceDomainBypass(const std::string& host) override { Record("bypass " + host); }
    void UpdateLocalSegments() override { Record("local segments"); }
    void SetLookupProxyUsed(bool used) override { Record(std::string("lookup proxy ") + (used ? "true" : "false")); }
    void ClearLookupProxyUsed() override { Record("lookup proxy unset"); }
    void SetClientInfoResponse(const std::string& r) override { Record("client info '" + r + "'"); }
    void RetryIfPassiveNoNetwork() override { Record("retry if passive"); }
    void LookupSettled() override {
        Record("lookup settled");
        // Record has released m by now, so the callback may call Count without a deadlock. It runs
        // on the thread that reported the settled lookup.
        if (onLookupSettled) onLookupSettled();
    }
    void DoAuthConnectorComm(bool logon) override {
        Record(std::string("auth connector ") + (logon ? "logon" : "off"));
    }
    bool IsInterceptCertPresent() override { return certPresent; }
    util::NetworkState GetNetworkState() override { return networkState; }
    std::string GetDefaultUserName() override { return "alice"; }
    int Count(const std::string& line) {
        std::lock_guard lock(m);
        int n = 0;
        // Only whole lines match, so "bypass" alone does not count "bypass host".
        for (const auto& c : calls) n += c == line;
        return n;
    }

    std::mutex m;
    std::vector<std::string> calls;
    // Called at each lookup's end (set before the client starts).
    std::function<void()> onLookupSettled;
    std::atomic<bool> certPresent{true};
    std::atomic<util::NetworkState> networkState{util::NetworkState::Connected};
};

// Wall-clock seconds that only the test moves; waits end when woken or when the test has moved
// the clock past their end.
class FakeMonitorClock final : public TolkMonitorClock {
public:
    int64_t NowSeconds() override { return now; }
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::chrono::seconds wait,
                 const std::function<bool()>& woken) override {
        // The end is fixed from the fake time at entry. A wait of 60 begun at time T ends once the
        // clock reads T + 60, however much real time passes.
        const int64_t deadline = now + wait.count();
        {
            std::lock_guard l(m);
            waits.push_back(wait);
        }
        waitsChanged.notify_all();
        // The wake condition is tested before the clock, so a wait that is both woken and past its
        // end returns true and adds no timeout.
        while (!woken()) {
            if (now >= deadline) {
                std::lock_guard l(m);
                ++timeouts;
                waitsAtLastTimeout = waits.size();
                waitsChanged.notify_all();
                return false;
            }
            // Advance does not notify wake, so short real waits are needed to notice a moved
            // clock. They also release the caller's lock, which lets other threads change what
            // woken tests.
            wake.wait_for(lock, std::chrono::milliseconds(2));
        }
        return true;
    }
    void Advance(int64_t seconds) { now += seconds; }
    size_t TimeoutCount() {
        std::lock_guard l(m);
        return timeouts;
    }
    // Moves the clock past the current wait and waits until the pass it ends is over (the
    // monitor has begun its next wait).
    bool RunOutCurrentWait(std::chrono::seconds limit = std::chrono::seconds(20)) {
        // Read before m is locked below, because TimeoutCount locks it too.
        size_t before = TimeoutCount();
        std::unique_lock l(m);
        // A pass that was still running when the clock moved waits from the new time: move on
        // until one wait has run out.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (timeouts == before) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Steps of 11 repeat until a timeout is recorded: a wait of 10 ends after one step, a
            // wait of 60 after six (55 is too little, 66 is enough). The wait below releases m,
            // which WaitFor needs to record the timeout.
            Advance(11);
            waitsChanged.wait_for(l, std::chrono::milliseconds(100), [&] { return timeouts > before; });
        }
        // The count at the timeout includes the wait that ran out. If that was the third, the
        // fourth must begin before the pass counts as over. This second stage has the full limit
        // again.
        const size_t next = waitsAtLastTimeout + 1;
        return waitsChanged.wait_for(l, limit, [&] { return waits.size() >= next; });
    }
    size_t WaitCount() {
        std::lock_guard l(m);
        return waits.size();
    }
    std::chrono::seconds LastWait() {
        std::lock_guard l(m);
        return waits.empty() ? std::chrono::seconds(0) : waits.back();
    }
    // Until the monitor has begun its nth wait.
    bool WaitForWaits(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
        // Counts from the clock's construction, so it returns at once if n waits have already
        // begun.
        std::unique_lock l(m);
        return waitsChanged.wait_for(l, limit, [&] { return waits.size() >= n; });
    }

    // Atomic because the waiting thread reads it without m while the test advances it.
    std::atomic<int64_t> now{1'700'000'000};
    std::mutex m;
    std::condition_variable waitsChanged;
    std::vector<std::chrono::seconds> waits;
    size_t timeouts = 0;
    size_t waitsAtLastTimeout = 0;
};

}  // namespace veyra::test
