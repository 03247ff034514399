/*
 * Stands in for everything the connection manager talks to, so a test can script the answers and
 * read back what the manager did. The fixture builds the fakes in SetUp, bundles them in
 * Environment() and creates the manager from that bundle in Make(). Several fakes write text lines
 * into one shared Recorder, which keeps the order of calls across them; the rest is seen through
 * public fields and counters. Time stands still unless a test or a fake Sleep moves it, and a gate
 * in the tunnel factory can hold a connecting thread at a known point.
 */
#pragma once
// Recording fakes of everything the connection manager uses, and a fixture that wires them.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "util/buffer_us/AutoBuffer.h"
#include "util/clock_us/Ticker.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/connection-manager/VeyrConnectionManagerDelegate.h"

namespace veyra::test {

using boost::system::error_code;

// Wraps a program error value as the error_code that the fakes return, so a test can also queue it
// as a connect result.
inline error_code AgentError(util::ApplicationError value) { return util::MakeErrorCode(value); }

// The record of calls, shared by the fakes of one fixture.
struct Recorder {
    std::mutex mutex;
    // Kept in the order of the Add calls, whichever fake or thread made them.
    std::vector<std::string> lines;
    void Add(const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    // Copies and clears under one lock, so a line added by another thread lands either in this
    // result or in the next one and is not lost in between.
    std::vector<std::string> Take() {
        std::lock_guard lock(mutex);
        auto copy = lines;
        lines.clear();
        return copy;
    }
    // Compares whole lines: "LogBandwidth Tunnel#1" does not match a recorded "LogBandwidth
    // Tunnel#12", and a mere prefix finds nothing.
    bool Contains(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Counts since the last Take(), because Take() empties the record.
    int Count(const std::string& line) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
};

// A tunnel without a network. Its id, info, endpoint index and user are fixed at construction;
// status and local address can change later and go through the mutex. The public fields are
// switches for the test to set before the behaviour they steer is exercised.
class FakeTunnel final : public ConnectionTunnel {
public:
    FakeTunnel(uint32_t id, VeyrConnectionInfo info, uint16_t endpointIndex, std::shared_ptr<util::UserInfo> user,
               error_code status, std::shared_ptr<Recorder> recorder)
        : m_id(id),
          m_info(std::move(info)),
          m_endpointIndex(endpointIndex),
          m_user(std::move(user)),
          m_status(status),
          m_recorder(std::move(recorder)) {}

    error_code GetStatus() const override {
        std::lock_guard lock(m_mutex);
        return m_status;
    }
    void SetStatus(error_code status) {
        std::lock_guard lock(m_mutex);
        m_status = status;
    }
    // Needs both a status without error and the flag. Clearing the flag gives a tunnel that is
    // down without an error, while an error status takes it down whatever the flag says.
    // GetStatus() locks the mutex itself, so this must not be called with it held.
    bool IsConnected() const override { return !GetStatus() && connected; }
    uint32_t GetTunnelId() const override { return m_id; }
    // Part of many recorded lines, so tests match on this exact form, such as "Tunnel#3" for id 3.
    std::string GetTunnelName() const override { return "Tunnel#" + std::to_string(m_id); }
    std::string GetUserName() const override { return m_user ? m_user->GetName() : std::string(); }
    // Follows the tunnel's user until a test sets signOnName; without a user both names are empty.
    std::string GetSignOnUserName() const override { return signOnName.empty() ? GetUserName() : signOnName; }
    std::shared_ptr<util::UserInfo> GetUser() const override { return m_user; }
    VeyrConnectionInfo GetConnectionInfo() const override { return m_info; }
    util::IP::IpAddr_t GetLocalAddress() const override {
        std::lock_guard lock(m_mutex);
        return m_localAddress;
    }
    void SetLocalAddress(const util::IP::IpAddr_t& address) {
        std::lock_guard lock(m_mutex);
        m_localAddress = address;
    }
    std::chrono::system_clock::time_point GetSignOnTime() const override { return signOnTime; }
    // Counts the packet before deciding the answer, so refused packets count too: with
    // acceptPackets false, three calls return false and PacketsSent() still gives 3.
    bool SendPacket(util::AutoBuffer& packet, const util::IP::IpAddr_t&) override {
        std::lock_guard lock(m_mutex);
        ++packetsSent;
        bytesSent += packet.Size();
        return acceptPackets;
    }
    // Empty parts keep their separators, so each part stays at its position. With empty info and
    // disable, user "alice", reason "x" and now false, tunnel 1 records "Disconnect Tunnel#1
    // |alice|x||queued".
    void PostDisconnectEvent(const std::string& info, const std::string& user, const std::string& reason,
                             const std::string& disable, bool now) override {
        m_recorder->Add("Disconnect " + GetTunnelName() + " " + info + "|" + user + "|" + reason + "|" + disable + "|" +
                        (now ? "now" : "queued"));
    }
    // The line carries no tunnel name, so equal failures of two tunnels give equal lines; use
    // Count() to tell one from two.
    void PostConnectFailEvent(const std::string& protocol, const std::string& port, const std::string& info) override {
        m_recorder->Add("ConnectFail " + protocol + " " + port + " " + info);
    }
    void LogBandwidth() override { m_recorder->Add("LogBandwidth " + GetTunnelName()); }
    void StopClientContextMonitor() override { m_recorder->Add("StopClientContextMonitor " + GetTunnelName()); }
    void DoCheckAuthRequest() override { m_recorder->Add("DoCheckAuthRequest " + GetTunnelName()); }
    void RetrievePodStats() override {}
    bool IsSamlAuthEnabled() const override { return samlAuthEnabled; }
    bool IsSamlStateKnown() const override { return samlStateKnown; }
    bool IsClientContextComplete() const override { return clientContextComplete; }
    // Appends to what the caller already collected. The UDP line appears for a udpStatus of 2 and
    // for no other value.
    void AppendStatusMessages(std::vector<NotifierMessage>& messages, uint32_t udpStatus) override {
        messages.push_back({3, "Username: " + GetUserName()});
        if (udpStatus == 2) messages.push_back({3, "UDP disabled by configuration"});
    }
    std::string GetNotificationServiceStatus() const override { return notificationStatus; }
    void ResetRelayedFlows(const RelayedFlows&) override { m_recorder->Add("ResetRelayedFlows " + GetTunnelName()); }

    uint16_t EndpointIndex() const { return m_endpointIndex; }
    int PacketsSent() {
        std::lock_guard lock(m_mutex);
        return packetsSent;
    }

    // With the defaults and a status without error the tunnel counts as connected and accepts
    // packets, so a test changes just what it wants to break.
    bool connected = true;
    bool acceptPackets = true;
    bool samlAuthEnabled = true;
    bool samlStateKnown = false;
    bool clientContextComplete = false;
    std::string signOnName;
    std::string notificationStatus;
    // A fixed time keeps results repeatable. It lies 100,000,000 seconds before the start of
    // FakeClock, so a sign-on is in the past for the manager.
    std::chrono::system_clock::time_point signOnTime{std::chrono::seconds(1700000000)};

private:
    uint32_t m_id;
    VeyrConnectionInfo m_info;
    uint16_t m_endpointIndex;
    std::shared_ptr<util::UserInfo> m_user;
    // Mutable because the const getters have to lock it.
    mutable std::mutex m_mutex;
    error_code m_status;
    util::IP::IpAddr_t m_localAddress;
    int packetsSent = 0;
    uint64_t bytesSent = 0;
    std::shared_ptr<Recorder> m_recorder;
};

// Makes tunnels whose connect results the test queues; an empty queue connects. A closed gate makes
// CreateTunnel wait until the test opens it.
class FakeTunnelFactory final : public TunnelFactory {
public:
    explicit FakeTunnelFactory(std::shared_ptr<Recorder> recorder) : m_recorder(std::move(recorder)) {}

    // Waits at the gate first and takes its result afterwards, so a result queued while the call
    // is held still applies to it. A failed connect also returns a tunnel, which carries the error
    // as its status.
    std::shared_ptr<ConnectionTunnel> CreateTunnel(const VeyrConnectionInfo& info, uint16_t endpointIndex,
                                                   std::shared_ptr<util::Cipher>,
                                                   std::shared_ptr<util::UserInfo> user) override {
        std::unique_lock lock(m_mutex);
        // Announces the call before it waits, which is what WaitForWaiter() wakes on. With the
        // gate open the wait returns at once without giving up the lock, so the count is back down
        // before another thread can see it.
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return gateOpen; });
        --m_waiting;
        error_code result;
        // Results are used up from the front, one per call. With a single error queued, the first
        // call fails and the second connects, because a default error_code means success.
        if (!results.empty()) {
            result = results.front();
            results.pop_front();
        }
        const std::string transport = info.useTcp ? "TCP" : "UDP";
        const auto& list = info.useTcp ? info.tcpEndpoints : info.udpEndpoints;
        // An index beyond the list is recorded as "-" instead of being read. Such a UDP attempt
        // without a user becomes "UDP - ?".
        std::string address = endpointIndex < list.size() ? util::IP::IpAddrToString(list[endpointIndex].address) : "-";
        attempts.push_back(transport + " " + address + " " + (user ? user->GetName() : std::string("?")));
        // Ids start at 1 and failed tunnels use one up as well, so Created(0) is Tunnel#1 and
        // Created(1) is Tunnel#2.
        auto tunnel = std::make_shared<FakeTunnel>(++m_nextId, info, endpointIndex, user, result, m_recorder);
        tunnel->SetLocalAddress(localAddress);
        created.push_back(tunnel);
        // Wakes WaitForCreated(). The attempt was added under the same lock, so whoever sees the
        // new tunnel also finds its attempt.
        m_changed.notify_all();
        // Copied under the lock and called after it is released: the callback may use the
        // factory's own locking methods, which would deadlock on this non-recursive mutex.
        const auto report = reportFailure;
        lock.unlock();
        if (result && report) report(*tunnel, result);
        return tunnel;
    }

    // Holds calls that have not yet passed the wait in CreateTunnel(); nothing waits for the gate
    // to close, so no notification is needed.
    void CloseGate() {
        std::lock_guard lock(m_mutex);
        gateOpen = false;
    }
    // Lets all held calls go on, not just one. The inner scope releases the lock before the
    // notification, so the woken threads can take it.
    void OpenGate() {
        {
            std::lock_guard lock(m_mutex);
            gateOpen = true;
        }
        m_changed.notify_all();
    }
    // Returns once a CreateTunnel() call is held at the gate. Close the gate first: there is no
    // timeout, and with an open gate no waiter is ever visible here.
    void WaitForWaiter() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_waiting > 0; });
    }
    // The count is the total since the factory was made, failed tunnels included, and not the
    // number of new ones. It blocks without a timeout until that total is reached.
    void WaitForCreated(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return created.size() >= count; });
    }
    std::vector<std::string> Attempts() {
        std::lock_guard lock(m_mutex);
        return attempts;
    }
    // Throws std::out_of_range for an index not created yet, so when another thread connects, call
    // WaitForCreated(index + 1) first.
    std::shared_ptr<FakeTunnel> Created(std::size_t index) {
        std::lock_guard lock(m_mutex);
        return created.at(index);
    }

    // A default error_code in the queue stands for a success, which allows sequences such as
    // failure, success, failure.
    std::deque<error_code> results;
    // When set, a tunnel whose set-up fails reports its error before CreateTunnel returns, as a real
    // tunnel does when its datapod refuses (the receive loop ends while the connect still waits).
    std::function<void(FakeTunnel&, const error_code&)> reportFailure;
    // The local address the tunnels made from now on send from.
    util::IP::IpAddr_t localAddress;
    bool gateOpen = true;
    std::vector<std::string> attempts;
    std::vector<std::shared_ptr<FakeTunnel>> created;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting = 0;
    uint32_t m_nextId = 0;
    std::shared_ptr<Recorder> m_recorder;
};

// Answers the manager's lookup from fields the test sets. The result and the connect list are
// independent of each other: changing one leaves the other as it was.
class FakeLookup final : public ConnectionLookup {
public:
    explicit FakeLookup(std::shared_ptr<Recorder> recorder) : m_recorder(std::move(recorder)) {}
    std::string GetTolkHost() override { return "tolk.example"; }
    // With resultOnRequest set, the request overwrites the old result, so the manager sees that
    // value until the test stores the answer. Unset, the current result stays and counts as the
    // answer.
    void RequestTolkCheck() override {
        m_recorder->Add("RequestTolkCheck");
        std::lock_guard lock(mutex);
        if (resultOnRequest) result = *resultOnRequest;
    }
    error_code GetLastError() override {
        std::lock_guard lock(mutex);
        return lastError;
    }
    // The hook is copied under the lock and run outside it, so it can lock the mutex to change the
    // result. The value was taken before, so such a change shows at the next read, not in this
    // one.
    int32_t GetTolkResult() override {
        std::function<void()> hook;
        int32_t value = 0;
        {
            std::lock_guard lock(mutex);
            value = result;
            hook = onResultRead;
        }
        if (hook) hook();
        return value;
    }
    // Replaces the caller's list, whereas the message methods below append to theirs.
    void GetConnectList(std::vector<config::DatapodConnectionListItem>& list) override {
        std::lock_guard lock(mutex);
        list = connectList;
    }
    // Changes the result only. The entries from SetList() stay and are returned again by
    // GetConnectList().
    void ResetConnectList() override {
        m_recorder->Add("ResetConnectList");
        std::lock_guard lock(mutex);
        result = 7;
    }
    std::shared_ptr<TunnelProxy> GetProxyUsed() override {
        std::lock_guard lock(mutex);
        return proxy;
    }
    void ResetProxyUsed() override {
        m_recorder->Add("ResetProxyUsed");
        std::lock_guard lock(mutex);
        proxy.reset();
    }
    // Adds an entry on every call, even for a type already present; the entries pile up until
    // ClearTolkStates().
    void SetTolkState(uint32_t type, const std::string& text) override {
        std::lock_guard lock(mutex);
        states.push_back({static_cast<int32_t>(type), text});
    }
    void ClearTolkStates() override {
        std::lock_guard lock(mutex);
        states.clear();
    }
    void GetTolkStates(std::vector<NotifierMessage>& messages) override {
        std::lock_guard lock(mutex);
        messages.insert(messages.end(), states.begin(), states.end());
    }
    void AddHostFileTamperingMessage(std::vector<NotifierMessage>& messages) override {
        messages.push_back({1, "Host file tampering detected"});
    }
    void AddCloudFirewallMessage(std::vector<NotifierMessage>&) override {}
    // Adds its message whatever the current result is, so the decision to ask for it rests with
    // the caller.
    void AddTolkResultMessage(std::vector<NotifierMessage>& messages) override {
        messages.push_back({1, "Connection could not be established"});
    }
    void AddInterceptCertificateMessage(std::vector<NotifierMessage>& messages) override {
        if (!interceptCertPresent) messages.push_back({2, "Veyr SSL intercept certificate was NOT found"});
    }
    // The default and the cleared value are both the clock's epoch, which lies far before the time
    // at which FakeClock starts.
    std::chrono::system_clock::time_point GetDisabledUntil() override {
        std::lock_guard lock(mutex);
        return disabledUntil;
    }
    void ClearDisabledUntil() override {
        std::lock_guard lock(mutex);
        disabledUntil = {};
    }
    bool HandleConsoleUserNotification(const util::ConsoleUserInfo&) override { return waitingForUser; }

    // Replaces the whole list. An address that does not parse fails the test but does not stop it,
    // and the entry is still added; the parsed prefix is dropped.
    void SetList(const std::vector<std::pair<std::string, std::string>>& items) {
        connectList.clear();
        for (const auto& [name, address] : items) {
            util::IP::IpAddr_t parsed;
            uint8_t prefix = 0;
            EXPECT_TRUE(util::IP::ParseIpAddressAndMask(address, parsed, prefix));
            connectList.emplace_back(name, parsed, std::optional<std::string>(), std::optional<std::string>(),
                                     std::optional<std::string>());
        }
    }

    std::mutex mutex;
    error_code lastError;
    int32_t result = 9;
    // The result a request leaves until the test answers it (unset: the answer comes at once).
    std::optional<int32_t> resultOnRequest;
    // Called after each read of the result (outside the lock), with the value read already returned.
    std::function<void()> onResultRead;
    std::vector<config::DatapodConnectionListItem> connectList;
    std::shared_ptr<TunnelProxy> proxy;
    std::vector<NotifierMessage> states;
    bool interceptCertPresent = true;
    std::chrono::system_clock::time_point disabledUntil{};
    bool waitingForUser = false;

private:
    std::shared_ptr<Recorder> m_recorder;
};

// Owners of local endpoints by source port; the default user is the console user.
class FakeIdentity final : public ConnectionIdentity {
public:
    // Looks at the port alone, so one port has one owner whatever the address. The error is
    // written only when no owner is found, so callers must pass in a cleared one.
    std::shared_ptr<util::UserInfo> GetUserInfo(uint8_t, const util::IP::IpAddr_t&, uint16_t port,
                                                error_code& error) override {
        std::lock_guard lock(m_mutex);
        const auto found = owners.find(port);
        if (found == owners.end()) {
            error = AgentError(util::eNotFound);
            return {};
        }
        return found->second;
    }
    // The process of an endpoint with an owner, or of one in processes; none for the others.
    std::string GetProcInfo(uint8_t, const util::IP::IpAddr_t&, uint16_t port) override {
        std::lock_guard lock(m_mutex);
        // An entry in processes wins over an owner. A port found only in owners gets the fixed
        // curl path, and a port in neither gets an empty string.
        if (const auto found = processes.find(port); found != processes.end()) return found->second;
        return owners.count(port) != 0 ? "/usr/bin/curl" : "";
    }
    // Reset defaultUser to get the case without a console user: the result is then null and the
    // error is set.
    std::shared_ptr<util::UserInfo> GetDefaultUserInfo(error_code& error) override {
        std::lock_guard lock(m_mutex);
        if (!defaultUser) error = AgentError(util::eNotFound);
        return defaultUser;
    }
    std::shared_ptr<util::UserInfo> GetUserInfoForUser(const std::string& name, error_code& error) override {
        std::lock_guard lock(m_mutex);
        const auto found = users.find(name);
        if (found == users.end()) {
            error = AgentError(util::eNotFound);
            return {};
        }
        return found->second;
    }
    void RemoveUserInfo(const std::string&) override {}
    void RemoveUserSessionTokens() override {}
    // An unknown port gives null without an error, unlike the user lookups.
    std::shared_ptr<ConnectionTunnel> GetStreamTunnel(const util::IP::IpAddr_t&, uint16_t port) override {
        std::lock_guard lock(m_mutex);
        const auto found = streams.find(port);
        return found == streams.end() ? nullptr : found->second;
    }

    std::mutex m_mutex;
    std::map<uint16_t, std::shared_ptr<util::UserInfo>> owners;
    std::map<std::string, std::shared_ptr<util::UserInfo>> users;
    std::map<uint16_t, std::shared_ptr<ConnectionTunnel>> streams;
    std::map<uint16_t, std::string> processes;  // endpoints of a known process without a user
    std::shared_ptr<util::UserInfo> defaultUser;
};

class FakeSettings final : public ConnectionSettings {
public:
    std::string GetString(const std::string& key, const std::string& def) override {
        std::lock_guard lock(m_mutex);
        const auto found = values.find(key);
        return found == values.end() ? def : found->second;
    }
    // The "\x01" default tells a missing key from one set to an empty text: the missing key gives
    // def, the empty text gives false. Case does not matter, so "Yes" is true, and a text outside
    // the list, such as "2", is false.
    bool GetBool(const std::string& key, bool def) override {
        const std::string text = GetString(key, "\x01");
        if (text == "\x01") return def;
        std::string lower;
        // The cast is needed because std::tolower is undefined for negative char values other than
        // EOF.
        for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower == "true" || lower == "yes" || lower == "on" || lower == "1" || lower == "enable";
    }
    // Here an empty text counts as missing and gives def, unlike in GetBool(). Other values must
    // start with a number, since std::stoul throws when it can convert nothing.
    uint32_t GetU32(const std::string& key, uint32_t def) override {
        const std::string text = GetString(key, "");
        return text.empty() ? def : static_cast<uint32_t>(std::stoul(text));
    }
    void RemoveConfig(const std::string& key) override {
        std::lock_guard lock(m_mutex);
        values.erase(key);
    }
    std::string GetTolkVersionReason() override { return versionReason; }
    std::string GetTamperMessage() override { return tamperMessage; }
    bool IsReportingAllowed() override { return true; }
    std::string ApplyUserNamePrivacy(const std::string& name) override { return hideNames ? "Suppressed" : name; }
    // A refused write leaves no trace, so connStatusWrites holds just the texts that were reported
    // as written.
    bool SetConnStatusPreference(const std::string& text) override {
        std::lock_guard lock(m_mutex);
        if (failConnStatusWrites) return false;
        connStatusWrites.push_back(text);
        return true;
    }
    void Set(const std::string& key, const std::string& value) {
        std::lock_guard lock(m_mutex);
        values[key] = value;
    }

    std::mutex m_mutex;
    std::map<std::string, std::string> values;
    std::string versionReason;
    std::string tamperMessage;
    bool hideNames = false;
    bool failConnStatusWrites = false;  // the preferences file cannot be written (a full disk)
    std::vector<std::string> connStatusWrites;
};

class FakeServices final : public ConnectionServices {
public:
    explicit FakeServices(std::shared_ptr<Recorder> recorder) : m_recorder(std::move(recorder)) {}
    // Status records are kept apart from the Recorder: Take() does not clear them, and
    // ClearRecords() does not touch the recorded lines.
    void SendStatusJSON(const std::string& json, const std::string& user) override {
        std::lock_guard lock(m_mutex);
        statusRecords.push_back({json, user});
    }
    void SetQaStatus(const std::string&) override {}
    void StartQaListener() override { ++qaListenerStarts; }
    void StopQaListener() override { ++qaListenerStops; }
    void NotifyUser(const std::string& title, const std::string& message) override {
        m_recorder->Add("NotifyUser " + title + ": " + message);
    }
    // The trailing " prompt" is the only sign of the flag in the line, and the last argument is
    // not recorded.
    bool SendLatestVersionInfo(const std::string& version, const std::string& url, bool prompt,
                               const std::string&) override {
        m_recorder->Add("LVI " + version + " " + url + (prompt ? " prompt" : ""));
        return true;
    }
    void SendSamlLogout(const std::string&) override { m_recorder->Add("SamlLogout"); }
    void SendDumpCookies(const std::string&) override {}
    void SendExemptSplitDnsDomains() override { m_recorder->Add("ExemptSplitDns"); }
    void SetInterceptModeNotConnected() override {}
    void FlushDnsCache() override { m_recorder->Add("FlushDnsCache"); }
    bool IsNetworkConnected() override { return networkConnected; }
    std::optional<AcceleratedModeState> GetAcceleratedModeState() override { return accelerated; }
    void RefreshProxyInfo() override {}

    std::vector<std::pair<std::string, std::string>> Records() {
        std::lock_guard lock(m_mutex);
        return statusRecords;
    }
    void ClearRecords() {
        std::lock_guard lock(m_mutex);
        statusRecords.clear();
    }

    bool networkConnected = false;
    std::optional<AcceleratedModeState> accelerated;
    // Atomic, so a test can poll the counters while another thread starts or stops the listener.
    std::atomic<int> qaListenerStarts{0};
    std::atomic<int> qaListenerStops{0};

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> statusRecords;
    std::shared_ptr<Recorder> m_recorder;
};

// A clock that moves only by request. Wall time and steady time advance together except in
// JumpSystem(), which lets a test tell which of the two a deadline depends on.
class FakeClock final : public ConnectionClock {
public:
    std::chrono::system_clock::time_point SystemNow() override {
        std::lock_guard lock(m_mutex);
        return system;
    }
    std::chrono::steady_clock::time_point SteadyNow() override {
        std::lock_guard lock(m_mutex);
        return steady;
    }
    // Returns at once but moves both clocks, so a loop that sleeps until a deadline still reaches
    // it. Three sleeps of 500 ms advance the time by 1.5 s and leave three entries in sleeps.
    void Sleep(std::chrono::milliseconds duration) override {
        std::lock_guard lock(m_mutex);
        sleeps.push_back(duration);
        steady += duration;
        system += duration;
    }
    // Passes time without an entry in sleeps, so checks on the manager's own waits stay
    // unaffected.
    void Advance(std::chrono::seconds seconds) {
        std::lock_guard lock(m_mutex);
        steady += seconds;
        system += seconds;
    }
    // Moves only the wall clock (a clock change).
    void JumpSystem(std::chrono::seconds seconds) {
        std::lock_guard lock(m_mutex);
        // Negative seconds set the wall clock back. The steady time stays put, as a real steady
        // clock never follows such a change.
        system += seconds;
    }

    std::mutex m_mutex;
    std::chrono::steady_clock::time_point steady{std::chrono::hours(1)};
    std::chrono::system_clock::time_point system{std::chrono::seconds(1800000000)};
    std::vector<std::chrono::milliseconds> sleeps;
};

class FakeDiagnostics final : public ConnectionDiagnostics {
public:
    explicit FakeDiagnostics(std::shared_ptr<Recorder> recorder) : m_recorder(std::move(recorder)) {}
    void Log(const std::string& line) override { m_recorder->Add("DIAG " + line); }
    // The key decides, not the text: a second line under the same key is dropped even when it
    // differs, until ResetLogOnce() forgets the key.
    void LogOnce(const std::string& key, const std::string& line) override {
        std::lock_guard lock(m_mutex);
        if (m_keys.insert(key).second) m_recorder->Add("DIAG " + line);
    }
    void ResetLogOnce(const std::string& key) override {
        std::lock_guard lock(m_mutex);
        m_keys.erase(key);
    }

private:
    std::mutex m_mutex;
    std::set<std::string> m_keys;
    std::shared_ptr<Recorder> m_recorder;
};

// Independent of FakeClock: neither Sleep() nor Advance() moves it, so a test that needs both must
// change now as well.
class FakeTicker final : public util::Ticker {
public:
    int64_t Now() override { return now.load(); }
    std::atomic<int64_t> now{1000};
};

class FakeDelegate final : public VeyrConnectionManagerDelegate {
public:
    explicit FakeDelegate(std::shared_ptr<Recorder> recorder) : m_recorder(std::move(recorder)) {}
    // A kind 14 with exactly one byte is recorded by its value, so a byte of 2 gives "Driver 2".
    // With no buffer or another size it falls through to "Event 14".
    void HandleCloudEvent(int kind, const util::AutoBuffer* buffer) override {
        if (kind == 14 && buffer && buffer->Size() == 1) {
            m_recorder->Add("Driver " + std::to_string(buffer->Data()[0]));
            return;
        }
        // Leaves no line, so tests that compare the whole record do not see this kind.
        if (kind == 20) return;
        m_recorder->Add("Event " + std::to_string(kind));
    }
    int32_t HandleClientAuthEvent(std::stringstream&, uint32_t, const std::string&) override { return 0; }
    void HandleCloudError(const boost::system::error_code&) override {}
    void HandleProxyInfoChange(const util::AutoBuffer*) override {}
    int32_t GetConnectionStatus() override { return status.load(); }
    bool IsShuttingDown() override { return false; }

    std::atomic<int32_t> status{0};

private:
    std::shared_ptr<Recorder> m_recorder;
};

inline std::shared_ptr<util::UserInfo> MakeUser(uint32_t id, const std::string& name, bool interactive = true) {
    return std::make_shared<util::UserInfo>(id, "", name, name, interactive);
}

// Tests adjust the fakes first and then call Make(). The fixture keeps its own pointers to the
// fakes, so it can still steer and inspect them while the manager runs.
class ManagerTest : public ::testing::Test {
public:
    void SetUp() override {
        // Must come first: the fakes built below copy this pointer, and all of them have to share
        // the same record.
        recorder = std::make_shared<Recorder>();
        factory = std::make_shared<FakeTunnelFactory>(recorder);
        lookup = std::make_shared<FakeLookup>(recorder);
        identity = std::make_shared<FakeIdentity>();
        settings = std::make_shared<FakeSettings>();
        services = std::make_shared<FakeServices>(recorder);
        clock = std::make_shared<FakeClock>();
        ticker = std::make_shared<FakeTicker>();
        delegate = std::make_shared<FakeDelegate>(recorder);
        // A console user and three datapods are the starting point, so a test needs set-up only
        // where it departs from them.
        identity->defaultUser = MakeUser(1, "alice");
        lookup->SetList({{"dp-a", "198.51.100.1"}, {"dp-b", "198.51.100.2"}, {"dp-c", "198.51.100.3"}});
    }

    ConnectionManagerEnvironment Environment() {
        ConnectionManagerEnvironment env;
        env.tunnels = factory;
        env.lookup = lookup;
        env.identity = identity;
        env.settings = settings;
        env.services = services;
        env.clock = clock;
        // Made anew on each call, so the log-once keys start empty for each manager, while the
        // other fakes keep their state.
        env.diagnostics = std::make_shared<FakeDiagnostics>(recorder);
        // Reads the set at the time of the call, so a change to loggedOn after Make() is seen.
        // Change it under usersMutex when the manager may be reading from another thread.
        env.loggedOnUsers = [this] {
            std::lock_guard lock(usersMutex);
            return loggedOn;
        };
        // Inline work finishes on the caller's thread before post returns. With postInline off it
        // waits in posted until RunPosted(), which lets a test look at the state in between.
        env.post = [this](std::function<void()> work) {
            if (postInline)
                work();
            else
                posted.push_back(std::move(work));
        };
        env.ticker = ticker;
        return env;
    }

    // A second call puts a new manager on the same fakes and the same record. The delegate is
    // passed as a raw pointer, so the fixture has to keep it alive for as long as the manager uses
    // it.
    std::shared_ptr<VeyrConnectionManager> Make() {
        manager = VeyrConnectionManager::Create(delegate.get(), Environment());
        return manager;
    }

    // The mode as the monitor thread would leave it after its first step.
    void EnterRetry() { manager->SetTunnelMode(eTunnelRetry); }

    void RunPosted() {
        // Takes the queue out before running it, because an item may post again and growing the
        // vector would invalidate the loop. Work added that way runs at the next RunPosted().
        auto work = std::move(posted);
        posted.clear();
        for (auto& item : work) item();
    }

    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<FakeTunnelFactory> factory;
    std::shared_ptr<FakeLookup> lookup;
    std::shared_ptr<FakeIdentity> identity;
    std::shared_ptr<FakeSettings> settings;
    std::shared_ptr<FakeServices> services;
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<FakeTicker> ticker;
    std::shared_ptr<FakeDelegate> delegate;
    std::shared_ptr<VeyrConnectionManager> manager;
    std::mutex usersMutex;
    std::set<std::string> loggedOn;
    bool postInline = true;
    std::vector<std::function<void()>> posted;
};

}  // namespace veyra::test
