/*
 * Replaces the network, scheduler, interceptor, log and system queries with objects that a test
 * presets, lets the tested code call, and then reads back. The recorders that several threads may
 * use guard their lists with a mutex and return copies, so a test can look while a monitor thread
 * still writes. Other fakes expose plain public members without a lock; set these before the
 * tested code runs and read them after it is done. No time passes here: scheduled tasks wait for
 * the test to run them, and an HTTP request is answered at once or left hanging.
 */
#pragma once
// Recording fakes of the in-tunnel services' ports (among them the local proxy, the notification
// client and the speed-test tool's launcher), for tests. Each records what was asked of it as
// readable lines.

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "veyra_us/openvpn-comm/in-tunnel/ClientContextDocument.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelPorts.h"
#include "veyra_us/openvpn-comm/in-tunnel/TunnelRecords.h"

namespace veyra::openvpn::fakes {

// Keeps statistics and events in separate lists, each in order of arrival.
class RecordingReporter final : public TunnelReporter {
public:
    void LogStats(const StatsRecord& record) override {
        std::lock_guard lock(m_lock);
        m_records.push_back(record);
    }
    void PostEvent(const ReportableEventRecord& event, bool immediately) override {
        std::lock_guard lock(m_lock);
        // The urgency flag is stored next to the event, so a test can also check how it was
        // posted.
        m_events.emplace_back(event, immediately);
    }
    std::vector<StatsRecord> Records() const {
        std::lock_guard lock(m_lock);
        return m_records;
    }
    std::vector<std::pair<ReportableEventRecord, bool>> Events() const {
        std::lock_guard lock(m_lock);
        return m_events;
    }
    // Picks out the records of one type. T must be one of the alternatives of StatsRecord,
    // otherwise std::get_if does not compile.
    template <typename T>
    std::vector<T> RecordsOf() const {
        std::vector<T> out;
        // Records() returns a copy and has released the lock by then; taking m_lock here as well
        // would lock a non-recursive mutex twice.
        for (const auto& r : Records())
            if (auto* p = std::get_if<T>(&r)) out.push_back(*p);
        return out;
    }
    // Returns the events without their urgency flag; use Events() when that matters.
    template <typename T>
    std::vector<T> EventsOf() const {
        std::vector<T> out;
        for (const auto& e : Events())
            if (auto* p = std::get_if<T>(&e.first)) out.push_back(*p);
        return out;
    }

private:
    mutable std::mutex m_lock;
    std::vector<StatsRecord> m_records;
    std::vector<std::pair<ReportableEventRecord, bool>> m_events;
};

// Turns each notification into one text line and answers address lookups from a table filled by
// SetDomain.
class FakeInterceptorPort final : public TunnelInterceptorPort {
public:
    // std::to_string renders a bool as a number, so true is recorded as "SetAuthenticated 1".
    void SendSetAuthenticated(bool authenticated) override { Add("SetAuthenticated " + std::to_string(authenticated)); }
    void NotifyUser(const std::string& title, const std::string& message, const std::string&,
                    const std::string& user) override {
        // The third argument is not part of the line, so a test cannot see it here.
        Add("NotifyUser " + title + " | " + message + " | " + user);
    }
    void SendSettingsUsedByUI(const std::string& user) override { Add("SettingsUsedByUI " + user); }
    void SendAuthRequired(const std::string& url, const std::string& user) override {
        Add("AuthRequired " + url + " " + user);
    }
    std::vector<std::string> GetAddrsForDomain(const std::string& domain, bool) override {
        std::lock_guard lock(m_lock);
        // Counted before the search, so lookups of unknown domains are included.
        ++m_lookups;
        auto found = m_domains.find(domain);
        return found == m_domains.end() ? std::vector<std::string>{} : found->second;
    }
    bool GetEndpointThroughTunnel(const std::string& host, uint16_t, std::string& address) override {
        // Goes through the lookup above and so raises its count too. m_lock must not be held here,
        // because GetAddrsForDomain takes it.
        auto addresses = GetAddrsForDomain(host, true);
        if (addresses.empty()) return false;
        // The first address in the table wins; on failure the caller's string is left as it was.
        address = addresses.front();
        return true;
    }
    void AddSpeedtestPid(pid_t pid) override { Add("AddSpeedtestPid " + std::to_string(pid)); }
    void RemoveSpeedtestPid(pid_t pid, const std::string& source, uint16_t port) override {
        Add("RemoveSpeedtestPid " + std::to_string(pid) + " " + source + ":" + std::to_string(port));
    }
    std::string GetPlatformType() override { return platformType; }
    std::string GetAgentType() override { return agentType; }

    void SetDomain(const std::string& domain, std::vector<std::string> addresses) {
        std::lock_guard lock(m_lock);
        // Replaces the earlier addresses of the domain. An empty list makes
        // GetEndpointThroughTunnel fail just as an unknown domain does.
        m_domains[domain] = std::move(addresses);
    }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(m_lock);
        return m_lines;
    }
    // How often the DNS cache was asked for a domain's addresses.
    int Lookups() const {
        std::lock_guard lock(m_lock);
        return m_lookups;
    }
    // Both defaults are non-empty because Populate rejects an empty device or agent type. A test
    // clears one of them to reach that error.
    std::string platformType = "PC";
    std::string agentType = "veyr-agent";

private:
    // Takes m_lock itself, so it must be called without it.
    void Add(const std::string& line) {
        std::lock_guard lock(m_lock);
        m_lines.push_back(line);
    }
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
    std::map<std::string, std::vector<std::string>> m_domains;
    int m_lookups = 0;
};

class RecordingDiagnostics final : public DiagnosticLines {
public:
    void Log(const std::string& line) override {
        std::lock_guard lock(m_lock);
        m_lines.push_back(line);
    }
    void LogOnce(const std::string& key, const std::string& line) override {
        std::lock_guard lock(m_lock);
        // The key decides, not the text: a second line under the same key is dropped even if it
        // reads differently, until ResetLogOnce removes the key.
        if (m_onceKeys.insert(key).second) m_lines.push_back(line);
    }
    void ResetLogOnce(const std::string& key) override {
        std::lock_guard lock(m_lock);
        m_onceKeys.erase(key);
    }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(m_lock);
        return m_lines;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
    std::set<std::string> m_onceKeys;
};

// Keeps the scheduled tasks; the test runs them.
class ManualScheduler final : public ServiceScheduler {
public:
    // The task is held weakly, as with the real scheduler, so the list does not keep alive a task
    // whose owner has dropped it. Delay and repeat are only recorded for inspection.
    struct Entry {
        std::chrono::seconds delay;
        bool repeat;
        std::weak_ptr<std::function<void()>> task;
    };
    Handle Schedule(std::chrono::seconds delay, bool repeat, std::function<void()> task) override {
        auto handle = std::make_shared<std::function<void()>>(std::move(task));
        std::lock_guard lock(m_lock);
        m_entries.push_back({delay, repeat, handle});
        // The caller receives the sole owning reference; dropping it makes the entry expire.
        return handle;
    }
    std::vector<Entry> Entries() const {
        std::lock_guard lock(m_lock);
        return m_entries;
    }
    // The last scheduled task that is still held, if any.
    std::optional<Entry> Last() const {
        std::lock_guard lock(m_lock);
        // Searches from the newest entry backwards. If A, B and C were scheduled and the handle of
        // C was dropped, the result is B.
        for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
            if (!it->task.expired()) return *it;
        return std::nullopt;
    }
    // Runs the last live task once; false when none.
    bool RunLast() {
        // Last() has released the lock before the task runs, so the task may itself call Schedule
        // without a deadlock.
        auto entry = Last();
        if (!entry) return false;
        // Locked again because the owner may have dropped the handle since Last() looked. The
        // entry stays in the list afterwards, so another call can run the same task again, even
        // one scheduled without repeat.
        if (auto task = entry->task.lock()) (*task)();
        return true;
    }

private:
    mutable std::mutex m_lock;
    std::vector<Entry> m_entries;
};

// Answers requests from a script per path; a path without a script never answers.
class ScriptedHttp final : public ServiceHttp {
public:
    // A copy of what was asked, including whether it went through the tunnel or directly.
    struct Request {
        bool inTunnel;
        util::HttpProtocol protocol;
        std::string host;
        uint16_t port;
        util::HttpMethod method;
        std::string path;
        util::HeaderMap headers;
        std::optional<std::string> body;
    };
    // No answer for the path: the request hangs until the fake is destroyed.
    void Answer(const std::string& path, util::HttpResponse response) {
        std::lock_guard lock(m_lock);
        // Answers for a path queue up and are served in the order they were added.
        m_answers[path].push_back(std::move(response));
    }
    std::future<util::HttpResponse> InTunnel(util::HttpProtocol protocol, const std::string& host, uint16_t port,
                                             util::HttpRequest request) override {
        return Serve(true, protocol, host, port, std::move(request));
    }
    std::future<util::HttpResponse> Direct(util::HttpProtocol protocol, const std::string& host, uint16_t port,
                                           util::HttpRequest request) override {
        return Serve(false, protocol, host, port, std::move(request));
    }
    std::vector<Request> Requests() const {
        std::lock_guard lock(m_lock);
        return m_requests;
    }

    // Builds a complete answer with headers and body. As with a real exchange, the status decides
    // about the error: 204 carries none, 302 and 500 do.
    static util::HttpResponse Status(uint16_t status, util::HeaderMap headers = {}, std::string body = {}) {
        util::HttpResponse response;
        response.status = status;
        if (status < 200 || status > 299) response.error = util::MakeHttpResponseError(status);
        response.headers = std::make_shared<util::HeaderMap>(std::move(headers));
        response.body = std::make_shared<std::string>(std::move(body));
        response.waitTimeMs = 12;
        return response;
    }
    // A failure below HTTP: only the error is set, while status, headers and body keep their
    // defaults.
    static util::HttpResponse Refused() {
        util::HttpResponse response;
        response.error = boost::system::errc::make_error_code(boost::system::errc::connection_refused);
        return response;
    }

private:
    std::future<util::HttpResponse> Serve(bool inTunnel, util::HttpProtocol protocol, const std::string& host,
                                          uint16_t port, util::HttpRequest request) {
        std::lock_guard lock(m_lock);
        // Recorded before the script is consulted, so requests that go on to hang are visible in
        // Requests() too.
        m_requests.push_back(
            {inTunnel, protocol, host, port, request.method, request.path, request.headers, request.body});
        std::string key = request.path;
        auto found = m_answers.find(key);
        std::promise<util::HttpResponse> promise;
        auto future = promise.get_future();
        if (found == m_answers.end() || found->second.empty()) {
            // The promise has to be kept. Destroying it would make the future ready with a
            // broken_promise error, and a caller testing its timeout would see an answer instead.
            m_hanging.push_back(std::move(promise));
            return future;
        }
        util::HttpResponse response = found->second.front();
        // The last answer stays and repeats: a script of 500 then 200 yields 500, 200, 200 and so
        // on.
        if (found->second.size() > 1) found->second.pop_front();
        // The sink is filled before the promise is fulfilled, so a caller that sees the future
        // ready also finds the headers there.
        if (request.headerSink && response.headers) *request.headerSink = *response.headers;
        promise.set_value(std::move(response));
        return future;
    }
    mutable std::mutex m_lock;
    std::map<std::string, std::deque<util::HttpResponse>> m_answers;
    std::vector<Request> m_requests;
    std::vector<std::promise<util::HttpResponse>> m_hanging;
};

// The local proxy component: records its starts and stops.
class FakeLocalProxy final : public LocalProxyControl {
public:
    bool IsRunning() override { return running; }
    bool IsConfigured() override { return configured; }
    // Start and Stop flip the running flag as well as recording the call, so code that checks
    // IsRunning sees the effect of its own request.
    void Stop(bool restore) override {
        running = false;
        lines.push_back("Stop " + std::to_string(restore));
    }
    void Start(uint32_t tunnelId) override {
        running = true;
        lines.push_back("Start " + std::to_string(tunnelId));
    }
    bool running = false;
    bool configured = false;
    std::vector<std::string> lines;
};

// The block-notification client: records what the tunnel asked of it.
class FakeNotificationService final : public NotificationService {
public:
    class Client final : public NotificationClient {
    public:
        void Start() override { started = true; }
        // The text depends on the stopped flag alone: a client that was not started also reports
        // "Connected", so check started separately.
        std::string GetStatusMessage() override { return stopped ? "BNS Status: Stopped" : "BNS Status: Connected"; }
        void Stop() override { stopped = true; }
        bool started = false;
        bool stopped = false;
    };
    bool IsConfigured(const NotificationTunnel& tunnel) override {
        // Both methods overwrite this, so it shows the target of the latest call, including a mere
        // configuration query.
        lastTunnel = tunnel;
        return configured;
    }
    std::shared_ptr<NotificationClient> CreateInstance(const NotificationTunnel& tunnel) override {
        // Counts the instances, which lets a test confirm that repeated starts of the tunnel keep
        // one client.
        ++created;
        lastTunnel = tunnel;
        last = std::make_shared<Client>();
        return last;
    }
    // False by default, in which case StartNotificationClient returns without creating a client;
    // set it to true to test the client's life cycle.
    bool configured = false;
    int created = 0;
    NotificationTunnel lastTunnel;
    std::shared_ptr<Client> last;
};

// The speed-test tool's launcher: records the start it was asked for.
class RecordingLauncher final : public ProgramLauncher {
public:
    int RunAndWait(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) override {
        std::lock_guard lock(m_lock);
        runs.push_back({argv, env});
        // Reports success without starting anything.
        return 0;
    }
    struct Run {
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
    };
    // Read directly by the test and not under the lock, so look at it only after the launching
    // call has returned.
    std::vector<Run> runs;

private:
    std::mutex m_lock;
};

class MapRootPreferences final : public RootOnlyPreferences {
public:
    std::string GetString(const std::string& key) override {
        std::lock_guard lock(m_lock);
        auto found = values.find(key);
        // An unset key reads as an empty string, the same answer RootOwnedPreferences gives for a
        // missing or refused preference.
        return found == values.end() ? std::string() : found->second;
    }
    void Set(const std::string& key, const std::string& value) {
        std::lock_guard lock(m_lock);
        values[key] = value;
    }

private:
    std::mutex m_lock;
    std::map<std::string, std::string> values;
};

// Describes one fixed machine. The queries that can return an error all succeed here, so Populate
// gets through them with predictable values.
class FakeClientContextSystem final : public ClientContextSystem {
public:
    uint32_t CustomerId() override { return customerId; }
    std::string MachineId() override { return "machine-1"; }
    std::optional<std::string> DeviceTags() override { return deviceTags; }
    std::optional<ClientContextGeo> Geo() override { return geo; }
    boost::system::error_code OutboundAddressFor(const std::string&, std::string& address) override {
        address = "10.0.0.5";
        return {};
    }
    boost::system::error_code ComputerName(std::string& name) override {
        name = "host-1";
        return {};
    }
    boost::system::error_code OsName(std::string& name) override {
        name = "Linux";
        return {};
    }
    boost::system::error_code ProcessorArchitecture(std::string& name) override {
        name = "x86_64";
        return {};
    }
    boost::system::error_code OsVersion(std::string& version) override {
        version = "6.1.0";
        return {};
    }
    std::string AgentVersion() override { return "1.0.0.1"; }
    // The largest uint32_t value. It has to appear as "4294967295" in the tenant id; a detour
    // through a signed 32-bit type would show up as a different number.
    uint32_t customerId = 4294967295u;
    // Tags and location are absent until a test sets them, which covers the document without these
    // optional parts.
    std::optional<std::string> deviceTags;
    std::optional<ClientContextGeo> geo;
};

}  // namespace veyra::openvpn::fakes
