#pragma once
// Recording stand-ins for the channel and the components the interceptor comm talks to.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake/syslog/RecordingSystemLog.h"
#include "kcomm/KCommBase.h"
#include "logging/TraceLog.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/identity-cache_dsk/IdentityCache_dsk.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"
#include "veyra_us/orchestrator/ConfigAccess.h"
#include "veyra_us/orchestrator/MemoryConfig.h"

namespace veyra::test {

// make_address throws on text that is not an IPv4 or IPv6 address, so a typo in a test shows up at
// once.
inline util::IP::IpAddr_t Ip(const std::string& text) {
    return util::IP::IpAddr_t(boost::asio::ip::make_address(text));
}

struct SentCommand {
    int command;
    std::vector<uint8_t> payload;
    // Tells a null payload from an empty one, as both leave the payload vector empty.
    bool hasPayload;
};

// The channel: records every command; fails the next sends with the scripted errors.
class RecordingChannel final : public kcomm::KCommBase {
public:
    // Each scripted error is used up by one call. With one error queued, two sends give two
    // entries in attempts but only the second in sent_, so a test can count retries apart from
    // deliveries.
    boost::system::error_code SendCommand(kcomm::Command command, const util::AutoBuffer* payload) override {
        std::lock_guard lock(m_mutex);
        if (!failures.empty()) {
            const auto error = failures.front();
            failures.pop_front();
            attempts.push_back(static_cast<int>(command));
            return error;
        }
        attempts.push_back(static_cast<int>(command));
        SentCommand sent{static_cast<int>(command), {}, payload != nullptr};
        // The bytes are copied because the buffer belongs to the caller and may be gone when the
        // test looks.
        if (payload) sent.payload.assign(payload->Data(), payload->Data() + payload->Size());
        sent_.push_back(std::move(sent));
        return {};
    }
    boost::system::error_code Listen() override { return {}; }
    void StopListening() override {}
    boost::system::error_code Open() override { return {}; }
    void Close() override {}
    void HandleAvailableCommands() override {}

    // Returns a copy taken under the lock, so a test can walk it while other threads send.
    // References into the result last only as long as that copy.
    std::vector<SentCommand> Sent() {
        std::lock_guard lock(m_mutex);
        return sent_;
    }
    std::vector<int> Commands() {
        std::vector<int> numbers;
        // The lock is taken inside Sent(). Taking it here as well would deadlock, since std::mutex
        // is not recursive.
        for (const auto& s : Sent()) numbers.push_back(s.command);
        return numbers;
    }
    // Scripted failures stay queued; only the recordings are dropped.
    void Clear() {
        std::lock_guard lock(m_mutex);
        sent_.clear();
        attempts.clear();
    }
    // SendCommand uses both fields under the private mutex, but tests reach them directly, so
    // touch them only while no other thread is sending.
    std::deque<boost::system::error_code> failures;
    std::vector<int> attempts;

private:
    std::mutex m_mutex;
    std::vector<SentCommand> sent_;
};

// One object plays every component; each can be switched off (absent).
class FakePeers final : public InterceptorPeers,
                        public BypassQueries,
                        public CdqStreamControl,
                        public TunnelPacketSink,
                        public LookupQueries,
                        public UIMessages,
                        public IdentityCache_dsk,
                        public std::enable_shared_from_this<FakePeers> {
public:
    // Read on each Get call, so a component can vanish or return in the middle of a test. A
    // pointer handed out earlier stays valid.
    bool hasBypass = true, hasCdq = true, hasManager = true, hasTolk = true, hasUi = true, hasCache = true;
    // probeDomains: bypassed for flows to the name, not for the addresses of an answer.
    std::set<std::string> alwaysTunnel, bypassDomains, probeDomains, neverResolve, bypassedApps;
    // Returned whole by the list getters and independent of the sets above, which answer the
    // single-name queries. A test that needs both must fill both.
    std::vector<std::string> alwaysTunnelList, bypassList;
    bool cdqTakes = false;
    std::vector<util::IP::IpAddr_t> connectList;
    boost::system::error_code tolkError;
    std::string disabledUntil;
    std::map<uint32_t, std::string> paths;
    std::vector<std::string> calls;
    // Guards calls and the lookup in paths. The other scripted fields are read without it, so set
    // them before another thread can call in.
    std::mutex mutex;

    void Record(const std::string& line) {
        std::lock_guard lock(mutex);
        calls.push_back(line);
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }

    // shared_from_this() throws unless a shared_ptr already owns the object, so create it with
    // make_shared as the fixture does. The component pointers all share that one ownership.
    std::shared_ptr<BypassQueries> GetBypassComponent() override { return hasBypass ? shared_from_this() : nullptr; }
    std::shared_ptr<CdqStreamControl> GetCDQComponent() override { return hasCdq ? shared_from_this() : nullptr; }
    std::shared_ptr<TunnelPacketSink> GetVeyrConnectionManager() override {
        return hasManager ? shared_from_this() : nullptr;
    }
    std::shared_ptr<LookupQueries> GetTolkComm() override { return hasTolk ? shared_from_this() : nullptr; }
    std::shared_ptr<UIMessages> GetUIComm() override { return hasUi ? shared_from_this() : nullptr; }
    std::shared_ptr<IdentityCache_dsk> GetIdentityCache() override { return hasCache ? shared_from_this() : nullptr; }

    // All the name checks here are exact matches: an entry "both.test" does not cover
    // "a.both.test".
    bool IsAlwaysTunnelDomain(const std::string& d) override { return alwaysTunnel.count(d) != 0; }
    bool ShouldDomainBeBypassed(const std::string& d) override {
        return bypassDomains.count(d) != 0 || probeDomains.count(d) != 0;
    }
    // Leaves out probeDomains, unlike the check above: "probe.test" gives true there and false
    // here.
    bool ShouldDomainAddressesBeBypassed(const std::string& d) override { return bypassDomains.count(d) != 0; }
    bool IsNeverResolveDomain(const std::string& d) override { return neverResolve.count(d) != 0; }
    bool ShouldAppBeBypassed_dsk(const std::string& p) override { return bypassedApps.count(p) != 0; }
    std::vector<std::string> GetAlwaysTunnelDomains() override { return alwaysTunnelList; }
    std::vector<std::string> GetBypassDomains() override { return bypassList; }
    void ClearLocalSegments() override { Record("Bypass.ClearLocalSegments"); }
    void AddLocalSegment(const util::IP::IpAddr_t& a, uint8_t bits) override {
        // std::to_string prints the uint8_t as a number; appending it to the string directly would
        // add a character.
        Record("Bypass.AddLocalSegment " + util::IP::IpAddrToString(a) + "/" + std::to_string(bits));
    }

    // The call is recorded whether or not the packet is taken.
    bool CheckViDodado(util::AutoBuffer& packet) override {
        Record("CDQ.CheckViDodado " + std::to_string(packet.Size()));
        return cdqTakes;
    }
    void HandleInboundHookReply(const util::AutoBuffer& p) override {
        Record("CDQ.HandleInboundHookReply " + std::to_string(p.Size()));
    }
    void HandleInboundIpPacket(util::AutoBuffer& p) override {
        Record("CDQ.HandleInboundIpPacket " + std::to_string(p.Size()));
    }
    void StreamEnded(const util::IP::IpAddr_t& a, uint16_t port, uint64_t x, uint64_t y) override {
        Record("CDQ.StreamEnded " + util::IP::IpAddrToString(a) + ":" + std::to_string(port) + " " + std::to_string(x) +
               " " + std::to_string(y));
    }
    // Maps every endpoint to the same fixed address and port and records nothing, so a test
    // recognises the mapping by its result.
    bool NewServiceStreamCtrl(const util::IP::IpAddr_t&, uint16_t, uint32_t, util::IP::IpAddr_t& mapped,
                              uint16_t& mappedPort) override {
        mapped = Ip("192.0.2.7");
        mappedPort = 9;
        return true;
    }

    boost::system::error_code SendPacket(const util::AutoBuffer& packet, const util::IP::IpAddr_t& proxy) override {
        // Version 0 marks an address that was not set and is written as "-". A 28-byte packet
        // without a proxy gives "Manager.SendPacket 28 -".
        Record("Manager.SendPacket " + std::to_string(packet.Size()) + " " +
               (proxy.version == 0 ? std::string("-") : util::IP::IpAddrToString(proxy)));
        return {};
    }

    boost::system::error_code GetLastError() override { return tolkError; }
    std::vector<util::IP::IpAddr_t> GetConnectList() override { return connectList; }
    std::string GetDisabledUntilText() override { return disabledUntil; }

    void SendSettingsUsedByUIJSON(const std::string& json, const std::string& user) override {
        Record("UI.Settings " + user + " " + json);
    }
    void SendAuthRequired(bool skip, const std::string& user) override {
        // The flag comes out as 0 or 1, not as a word.
        Record("UI.AuthRequired " + std::to_string(skip) + " " + user);
    }
    void SendStatusJSON(const std::string& json, const std::string& user) override {
        Record("UI.Status " + user + " " + json);
    }
    void NotifyUser(const std::string& a, const std::string& b, const std::string& c,
                    const std::string& user) override {
        Record("UI.Notify " + a + "|" + b + "|" + c + "|" + user);
    }

    void AddUserForDomain(const std::string&, const std::string&) override {}
    std::string GetDefaultUserName() override { return {}; }
    using IdentityCache_dsk::AddProcInfo;
    using IdentityCache_dsk::RemoveProcInfo;
    // Overriding one overload hides the others of that name in the base class, which is why the
    // using-declarations above bring them back. Only kUdp gets a prefix in the recorded line.
    boost::system::error_code AddProcInfo(uint8_t protocol, const util::IP::IpAddr_t& a, uint16_t port,
                                          uint32_t pid) override {
        Record("Cache.AddProcInfo " + std::string(protocol == kUdp ? "udp " : "") + util::IP::IpAddrToString(a) + ":" +
               std::to_string(port) + " " + std::to_string(pid));
        return {};
    }
    boost::system::error_code RemoveProcInfo(uint8_t protocol, const util::IP::IpAddr_t& a, uint16_t port) override {
        Record("Cache.RemoveProcInfo " + std::string(protocol == kUdp ? "udp " : "") + util::IP::IpAddrToString(a) +
               ":" + std::to_string(port));
        // Reports not found each time, even for an entry added before, so callers are tested on
        // that path.
        return util::MakeErrorCode(util::eNotFound);
    }
    void GetProcPath(uint32_t pid, std::string& path) override {
        std::lock_guard lock(mutex);
        // An unknown pid leaves the caller's string as it was.
        if (auto it = paths.find(pid); it != paths.end()) path = it->second;
    }
};

class InterceptorCommTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink and the flag are set before Make(), so traces written while the comm is being
        // created are caught too.
        logging::SetTraceSink(&m_sink);
        logging::TraceEnabled() = true;
        Make();
    }
    void TearDown() override {
        // The comm goes first, because its lambdas use this fixture's members and it may still
        // trace while it shuts down. The sink is detached last, before the member it points to is
        // destroyed.
        m_comm.reset();
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
    }
    // Can be called again within a test to build a comm with changed settings. The new one is
    // created before the old one is released, and both use the same channel, peers and config.
    void Make() {
        InterceptorCommDeps deps;
        deps.channel = m_channel;
        deps.peers = m_peers;
        deps.config = m_config;
        // Only notes the requested delay and returns at once, so waits take no real time.
        deps.sleep = [this](std::chrono::milliseconds d) {
            std::lock_guard lock(m_sleepMutex);
            m_sleeps.push_back(d);
        };
        deps.resolve = [this](const std::string& host, bool ipv4Only, std::vector<util::IP::IpAddr_t>& out) {
            std::lock_guard lock(m_sleepMutex);
            // Noted before the lookup, so failed queries are listed too, as "host v4" or "host
            // any".
            m_resolved.push_back(host + (ipv4Only ? " v4" : " any"));
            const auto it = m_hosts.find(host);
            // Only a host missing from m_hosts is an error. A host with IPv6 addresses alone,
            // asked for IPv4 only, gives success with nothing added.
            if (it == m_hosts.end()) return boost::system::error_code(ENOENT, boost::system::generic_category());
            for (const auto& a : it->second)
                if (!ipv4Only || a.version == 4) out.push_back(a);
            return boost::system::error_code();
        };
        deps.logSnoopedPair = [this](const std::string& d, const std::string& a) {
            std::lock_guard lock(m_sleepMutex);
            m_stats.push_back(d + " " + a);
        };
        // Reads the member on each call, so moving m_now moves the comm's clock.
        deps.now = [this] { return m_now; };
        deps.maxSnoopedDomains = m_maxDomains;
        deps.podHost = "pod.example.test";
        deps.clientIdHost = "id.example.test";
        m_comm = InterceptorCommImpl::Create(std::move(deps));
    }
    std::vector<std::string> Lines(const std::string& text) { return m_sink.LinesContaining(text); }
    bool Traced(const std::string& text) { return !Lines(text).empty(); }

    platform::RecordingSystemLog m_sink;
    std::shared_ptr<RecordingChannel> m_channel = std::make_shared<RecordingChannel>();
    std::shared_ptr<FakePeers> m_peers = std::make_shared<FakePeers>();
    std::shared_ptr<MemoryConfig> m_config = std::make_shared<MemoryConfig>();
    std::shared_ptr<InterceptorCommImpl> m_comm;
    // Guards m_sleeps, m_resolved, m_stats and the resolver's reads of m_hosts, but not m_now.
    std::mutex m_sleepMutex;
    std::vector<std::chrono::milliseconds> m_sleeps;
    std::vector<std::string> m_resolved;
    std::vector<std::string> m_stats;
    std::map<std::string, std::vector<util::IP::IpAddr_t>> m_hosts;
    std::chrono::steady_clock::time_point m_now{std::chrono::hours(1)};
    // Copied by Make(), so a new value takes effect only after another Make().
    std::size_t m_maxDomains = 4096;
};

}  // namespace veyra::test
