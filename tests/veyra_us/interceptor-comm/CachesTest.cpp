// Snooped addresses, process information and the bypassed pids.

#include <unistd.h>

#include "InterceptorCommFixture.h"
#include "fake/process/FakeProcessTable.h"
#include "kcomm/CommandPayloads.h"
#include "kcomm/CommandQueue.h"

namespace veyra::test {
namespace {

// Builds snooped-answer messages and, with the tests below, checks what the interceptor
// communication remembers: addresses seen for domain names, pids that may bypass, and process
// endpoints passed on to the identity cache. Input arrives as a raw buffer through
// HandleAvailableCmd or through the typed methods. Results are read from lookups, trace lines and
// the fixture's records of resolver queries, sent commands and calls to peers. Time is the
// fixture's m_now, and Make() is called again when a limit such as m_maxDomains changes. A message
// is the name, a zero byte, a record count and the records, each led by its type.
util::AutoBuffer Snooped(const std::string& domain, uint8_t count, const std::vector<std::vector<uint8_t>>& records) {
    std::vector<uint8_t> bytes(domain.begin(), domain.end());
    bytes.push_back(0);
    bytes.push_back(count);
    for (const auto& r : records) bytes.insert(bytes.end(), r.begin(), r.end());
    return util::AutoBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Keeps the order, so comparing the result also checks the sequence of the addresses.
std::vector<std::string> Texts(const std::vector<util::IP::IpAddr_t>& addresses) {
    std::vector<std::string> texts;
    for (const auto& a : addresses) texts.push_back(util::IP::IpAddrToString(a));
    return texts;
}

TEST_F(InterceptorCommTest, SnoopedAnswersAreReadUpToTheFirstBadRecord) {
    auto zero = Snooped("zero.test", 0, {});
    m_comm->HandleAvailableCmd(kcomm::eIPsForDomain, &zero);
    std::vector<util::IP::IpAddr_t> out;
    m_comm->GetAddrsForDomain("zero.test", out, false, false);
    EXPECT_TRUE(out.empty());

    // A version 6 record is the type byte and 16 address bytes, here fifteen of 0x20 and a final
    // 1.
    std::vector<uint8_t> v6{6};
    for (int i = 0; i < 15; ++i) v6.push_back(0x20);
    v6.push_back(1);
    // The middle record has the unknown type 5, so reading stops there. The IPv4 address before it
    // is kept, and the valid version 6 record after it is never reached.
    auto mixed = Snooped("mixed.test", 3, {{4, 192, 0, 2, 10}, {5, 1, 2, 3, 4}, v6});
    m_comm->HandleAvailableCmd(kcomm::eIPsForDomain, &mixed);
    EXPECT_TRUE(Traced("Invalid IP type:5"));
    m_comm->GetAddrsForDomain("mixed.test", out, false, false);
    EXPECT_EQ(Texts(out), std::vector<std::string>{"192.0.2.10"});

    // The second record promises an IPv4 address but holds two of its four bytes. The complete
    // record before it still counts.
    auto cut = Snooped("cut.test", 2, {v6, {4, 1, 2}});
    m_comm->HandleAvailableCmd(kcomm::eIPsForDomain, &cut);
    m_comm->GetAddrsForDomain("cut.test", out, false, false);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].version, 6);

    util::AutoBuffer empty;
    m_comm->AddSnoopedAddresses(&empty);
    EXPECT_TRUE(Traced("autobuffer is empty"));
}

TEST_F(InterceptorCommTest, TwoWayCacheRecordsFirstReportsAndReplacesLists) {
    m_comm->AddSnoopedAddresses("d.test", {Ip("192.0.2.1"), Ip("192.0.2.2"), Ip("192.0.2.3")});
    EXPECT_EQ(Lines("Snooped address").size(), 3u);
    EXPECT_EQ(m_stats.size(), 3u);
    // The new list replaces the old one for d.test, but the domain is already known, so the count
    // of trace lines stays at 3.
    m_comm->AddSnoopedAddresses("d.test", {Ip("192.0.2.9")});
    EXPECT_EQ(Lines("Snooped address").size(), 3u);
    std::vector<util::IP::IpAddr_t> out;
    // The third argument allows asking the resolver when nothing is cached. The cached answer is
    // enough here, so no query is recorded.
    m_comm->GetAddrsForDomain("d.test", out, true, false);
    EXPECT_EQ(Texts(out), std::vector<std::string>{"192.0.2.9"});
    EXPECT_TRUE(m_resolved.empty());
    std::set<std::string> domains;
    m_comm->GetSnoopedDomainsForAddress(Ip("192.0.2.1"), domains);
    EXPECT_EQ(domains, std::set<std::string>{"d.test"});
    m_comm->AddSnoopedAddresses("e.test", {Ip("192.0.2.9")});
    domains.clear();
    m_comm->GetSnoopedDomainsForAddress(Ip("192.0.2.9"), domains);
    EXPECT_EQ(domains, (std::set<std::string>{"d.test", "e.test"}));
    domains = {"keep"};
    // An unknown address leaves the caller's set untouched, so a caller reusing a set must clear
    // it first, as is done above.
    m_comm->GetSnoopedDomainsForAddress(Ip("203.0.113.1"), domains);
    EXPECT_EQ(domains, std::set<std::string>{"keep"});
}

TEST_F(InterceptorCommTest, SnoopedCacheIsBoundedAndEntriesExpire) {
    m_maxDomains = 2;
    Make();
    m_comm->AddSnoopedAddresses("one.test", {Ip("192.0.2.1")});
    m_comm->AddSnoopedAddresses("two.test", {Ip("192.0.2.2")});
    std::vector<util::IP::IpAddr_t> out;
    m_comm->GetAddrsForDomain("one.test", out, false, false);  // one.test is now the most recent
    // The limit is two domains, so this third one pushes out the least recently used. That is
    // two.test, because the lookup just before refreshed one.test.
    m_comm->AddSnoopedAddresses("three.test", {Ip("192.0.2.3")});
    out.clear();
    m_comm->GetAddrsForDomain("two.test", out, false, false);
    EXPECT_TRUE(out.empty());
    m_comm->GetAddrsForDomain("one.test", out, false, false);
    EXPECT_EQ(out.size(), 1u);

    // Two hours is beyond the entry lifetime, and entries must expire in both directions, from
    // name to address and from address to name.
    m_now += std::chrono::hours(2);
    out.clear();
    m_comm->GetAddrsForDomain("one.test", out, false, false);
    EXPECT_TRUE(out.empty());
    std::set<std::string> domains;
    m_comm->GetSnoopedDomainsForAddress(Ip("192.0.2.3"), domains);
    EXPECT_TRUE(domains.empty());
}

// One address that answers for every name (a wildcard, a CDN) while new names keep arriving: it
// keeps the names reported most recently, each for the entry lifetime, and all addresses together
// hold no more names than the address side has room for.
TEST_F(InterceptorCommTest, AnAddressKeepsOnlyItsRecentDomainsWhileNewNamesArrive) {
    const auto name = [](int i) { return "n" + std::to_string(i) + ".web.test"; };
    // Of 20000 names on one address the newest 64 stay, which are numbers 19936 to 19999; 19935 is
    // the first one outside.
    for (int i = 0; i < 20000; ++i) m_comm->AddSnoopedAddresses(name(i), {Ip("198.51.100.2")});
    std::set<std::string> domains;
    m_comm->GetSnoopedDomainsForAddress(Ip("198.51.100.2"), domains);
    EXPECT_EQ(domains.size(), 64u);
    EXPECT_TRUE(domains.count(name(19999)));
    EXPECT_TRUE(domains.count(name(19936)));
    EXPECT_FALSE(domains.count(name(19935)));
    // Reported again, an old name is recent again.
    m_comm->AddSnoopedAddresses(name(19936), {Ip("198.51.100.2")});
    // The address is full at 64 names, so this one displaces the oldest. After the repeat above
    // that is 19937 and no longer 19936.
    m_comm->AddSnoopedAddresses("late.web.test", {Ip("198.51.100.2")});
    domains.clear();
    m_comm->GetSnoopedDomainsForAddress(Ip("198.51.100.2"), domains);
    EXPECT_TRUE(domains.count(name(19936)));
    EXPECT_FALSE(domains.count(name(19937)));

    // The address stays in use, its old names age out.
    m_now += std::chrono::minutes(40);
    m_comm->AddSnoopedAddresses("fresh.web.test", {Ip("198.51.100.2")});
    // The old names are now 70 minutes old and expire, while the fresh one is 30 minutes old and
    // stays. A new report on the address therefore does not extend the life of its other names.
    m_now += std::chrono::minutes(30);
    domains.clear();
    m_comm->GetSnoopedDomainsForAddress(Ip("198.51.100.2"), domains);
    EXPECT_EQ(domains, std::set<std::string>{"fresh.web.test"});

    // Room for 8 addresses and 8 names over all of them.
    m_maxDomains = 2;
    Make();
    // Four addresses with 8 different names each make 32 reports for 8 places. The last address
    // takes them all, so addresses 1 to 3 end up with none.
    for (int a = 1; a <= 4; ++a)
        for (int i = 0; i < 8; ++i)
            m_comm->AddSnoopedAddresses(name(a * 100 + i), {Ip("192.0.2." + std::to_string(a))});
    std::size_t kept = 0;
    for (int a = 1; a <= 4; ++a) {
        domains.clear();
        m_comm->GetSnoopedDomainsForAddress(Ip("192.0.2." + std::to_string(a)), domains);
        kept += domains.size();
        if (a == 4) {
            EXPECT_EQ(domains.size(), 8u);
        }
    }
    EXPECT_EQ(kept, 8u);
}

TEST_F(InterceptorCommTest, ResolutionAndServiceEndpoints) {
    m_hosts["pod.example.test"] = {Ip("2001:db8::5")};
    m_hosts["id.example.test"] = {Ip("198.51.100.20"), Ip("2001:db8::20")};
    m_hosts["svc.test"] = {Ip("198.51.100.30")};
    std::vector<util::IP::IpAddr_t> out;
    // With resolving not allowed, an unknown name gives an empty result and no query.
    m_comm->GetAddrsForDomain("never.test", out, false, false);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(m_resolved.empty());

    m_comm->ResolveServiceDomains();
    // The service host is asked for IPv4 only and the identity host for any version. The results
    // are cached, so the next lookup finds both addresses of id.example.test without resolving.
    EXPECT_EQ(m_resolved, (std::vector<std::string>{"pod.example.test v4", "id.example.test any"}));
    m_comm->GetAddrsForDomain("id.example.test", out, false, false);
    EXPECT_EQ(out.size(), 2u);

    util::IP::IpAddr_t address;
    uint16_t port = 0;
    // pod.example.test has just an IPv6 address, and the query asks for IPv4, so no endpoint is
    // found.
    EXPECT_EQ(m_comm->GetEndpointThroughTunnelHelper(3, "pod.example.test", 443, address, port),
              util::MakeErrorCode(util::eNotFound));
    EXPECT_TRUE(Traced("Couldn't resolve pod.example.test:443 on tunnel 3"));
    ASSERT_FALSE(m_comm->GetEndpointThroughTunnel(3, "svc.test", 443, address, port));
    EXPECT_EQ(util::IP::IpAddrToString(address), "192.0.2.7");
    EXPECT_EQ(port, 9);
    EXPECT_TRUE(Traced("Mapped endpoint 198.51.100.30:443 on tunnel 3 to 192.0.2.7:9"));
    m_comm->GetAddrsForDomain("nohost.test", out, true, false);
    EXPECT_TRUE(Traced("ResolveHostOrIp failed with"));
}

// What an application's lookup was answered (any name, even the agent's own service host's) steers
// no request of the agent's: a service request goes where the system's resolver says, while the
// snooped map still answers those that ask it.
TEST_F(InterceptorCommTest, ServiceRequestsGoWhereTheResolverSaysNotWhereALookupWasAnswered) {
    m_hosts["pod.example.test"] = {Ip("198.51.100.40")};
    auto snooped = Snooped("pod.example.test", 1, {{4, 198, 51, 100, 99}});
    m_comm->HandleAvailableCmd(kcomm::eIPsForDomain, &snooped);
    util::IP::IpAddr_t address;
    uint16_t port = 0;
    ASSERT_FALSE(m_comm->GetEndpointThroughTunnelHelper(3, "pod.example.test", 443, address, port));
    EXPECT_EQ(util::IP::IpAddrToString(address), "198.51.100.40");
    std::vector<util::IP::IpAddr_t> out;
    m_comm->ResolveServiceHost("pod.example.test", out, true);
    EXPECT_EQ(Texts(out), std::vector<std::string>{"198.51.100.40"});
    // Two calls gave two queries, so neither was answered from the snooped map or from the other's
    // result.
    EXPECT_EQ(m_resolved, (std::vector<std::string>{"pod.example.test v4", "pod.example.test v4"}));
    out.clear();
    // Even with resolving allowed, the snooped address wins here. This lookup is the one that asks
    // the map first.
    m_comm->GetAddrsForDomain("pod.example.test", out, true, true);
    EXPECT_EQ(Texts(out), std::vector<std::string>{"198.51.100.99"});
    // A name that does not resolve has no endpoint, whatever was snooped for it.
    m_hosts.erase("pod.example.test");
    EXPECT_EQ(m_comm->GetEndpointThroughTunnelHelper(3, "pod.example.test", 443, address, port),
              util::MakeErrorCode(util::eNotFound));
}

util::AutoBuffer PidQuestion(uint32_t pid, const std::string& address, uint16_t port) {
    return kcomm::MakePidEndpoint({pid, Ip(address), port});
}

TEST_F(InterceptorCommTest, PidBypassDecisions) {
    const uint32_t self = static_cast<uint32_t>(getpid());
    auto zero = PidQuestion(0, "10.0.0.1", 80);
    // Neither pid 0 nor the buffer of 22 bytes, which is too short for a question, may produce an
    // answer; the empty send list below covers both.
    m_comm->HandleAvailableCmd(kcomm::eCheckPIDBypass_dsk, &zero);
    util::AutoBuffer shortQuestion(22);
    m_comm->HandleAvailableCmd(kcomm::eCheckPIDBypass_dsk, &shortQuestion);
    EXPECT_TRUE(Traced("AutoBuffer was invalid"));
    EXPECT_TRUE(m_channel->Sent().empty());

    // SAML wins over the speed test: only its line is written.
    m_comm->AddSamlAuthPid(self);
    m_comm->AddSamlAuthPid(self);
    m_comm->AddSpeedtestPid(self);
    // Three adds give two commands: repeating a pid already on the SAML list sends nothing.
    EXPECT_EQ(m_channel->Commands(), (std::vector<int>{213, 213}));
    m_channel->Clear();
    auto question = PidQuestion(self, "10.0.0.1", 80);
    m_comm->HandleAvailableCmd(kcomm::eCheckPIDBypass_dsk, &question);
    EXPECT_TRUE(Traced("SAML auth bypass - pid:" + std::to_string(self)));
    EXPECT_FALSE(Traced("Speedtest bypass"));
    ASSERT_EQ(m_channel->Sent().size(), 1u);
    EXPECT_EQ(m_channel->Sent()[0].command, kcomm::ePIDBypassDecision);
    EXPECT_EQ(m_channel->Sent()[0].payload.size(), 24u);
    // The answer is 24 bytes long with the decision in the last one; 1 means bypass.
    EXPECT_EQ(m_channel->Sent()[0].payload[23], 1);

    // The cleanup event forgets both.
    m_channel->Clear();
    // This is the event type the identity cache sends for ended processes. Forgetting the pid on
    // both lists sends one command for each.
    m_comm->Handle(ProcessIdCleanupHandler_dsk::EventType{self});
    EXPECT_FALSE(m_comm->IsSamlAuthPid(self));
    EXPECT_FALSE(m_comm->IsSpeedtestPid(self));
    EXPECT_EQ(m_channel->Commands(), (std::vector<int>{213, 213}));
    m_channel->Clear();
    // The pid is already forgotten, so removing it again must not send another command.
    m_comm->RemoveSamlAuthPid(self);
    EXPECT_TRUE(m_channel->Sent().empty());

    // The executable list decides the rest; a pid without a path is not bypassed silently.
    m_peers->paths[77] = "/usr/bin/curl";
    m_peers->bypassedApps = {"/usr/bin/curl"};
    EXPECT_TRUE(m_comm->CheckForAppBypass_dsk(77, Ip("10.0.0.1"), 80));
    EXPECT_TRUE(Traced("Executable should be bypassed for pid:77 ip:10.0.0.1 port:80 path:/usr/bin/curl"));
    // Pid 78 has no entry in the paths, so there is nothing to compare with the executable list:
    // the answer is no, and no check is traced.
    EXPECT_FALSE(m_comm->CheckForAppBypass_dsk(78, Ip("10.0.0.1"), 80));
    EXPECT_FALSE(Traced("Checking Executable Bypass for pid:78"));

    // Pid 0 is stored but never sent.
    m_channel->Clear();
    m_comm->AddSamlAuthPid(0);
    EXPECT_TRUE(m_comm->IsSamlAuthPid(0));
    EXPECT_TRUE(m_channel->Sent().empty());
}

TEST_F(InterceptorCommTest, AReusedPidDoesNotInheritItsBypass) {
    auto table = std::make_shared<platform::FakeProcessTable>();
    table->AddProcess(5150, 0, 100, "/usr/bin/browser");
    // Installed before the pid is added, so that the bypass is remembered for the process this
    // table describes.
    platform::SetProcessTable(table);
    m_comm->AddSamlAuthPid(5150);
    EXPECT_TRUE(m_comm->IsSamlAuthPid(5150));
    // The number stays the same but the process behind it is new, so both the SAML check and the
    // bypass decision must refuse it.
    table->AddProcess(5150, 0, 200, "/usr/bin/other");
    EXPECT_FALSE(m_comm->IsSamlAuthPid(5150));
    EXPECT_FALSE(m_comm->CheckForAppBypass_dsk(5150, Ip("10.0.0.1"), 80));
    // The table is process-wide and must not reach later tests. The checks above are EXPECTs,
    // which do not return, so this line runs even after one fails.
    platform::SetProcessTable(nullptr);
}

TEST_F(InterceptorCommTest, ProcessInformationReachesTheCacheAndTheCdq) {
    auto add = kcomm::MakeProcessInfo({0xFFFFFFFFu, Ip("255.255.255.255"), 0xFFFF});
    m_comm->HandleAvailableCmd(kcomm::eAddProcessInfo_dsk, &add);
    // The all-ones values mark a test packet. It gets its own trace line but is still handed to
    // the cache, as the first recorded call shows.
    EXPECT_TRUE(Traced("Detected process info test packet addition"));
    auto remove = kcomm::MakeRemoveProcessInfo({Ip("10.0.0.2"), 5555, 10, 20});
    m_comm->HandleAvailableCmd(kcomm::eRemoveProcessInfo_dsk, &remove);
    // The order is part of the check: the end of the stream is reported before the endpoint is
    // removed from the cache, with 10 and 20 passed on unchanged.
    EXPECT_EQ(m_peers->Calls(),
              (std::vector<std::string>{"Cache.AddProcInfo 255.255.255.255:65535 4294967295",
                                        "CDQ.StreamEnded 10.0.0.2:5555 10 20", "Cache.RemoveProcInfo 10.0.0.2:5555"}));
    m_peers->hasCache = false;
    EXPECT_EQ(m_comm->AddProcessInfo_dsk(&add), util::MakeErrorCode(util::eTunnelInvalidState));
    EXPECT_TRUE(Traced("Could not add process info - no IdentityCache component"));
    // Without a cache an add is an error, since the information would be lost, but a removal has
    // nothing left to undo and succeeds.
    EXPECT_FALSE(m_comm->RemoveProcessInfo_dsk(&remove));
    util::AutoBuffer wrong(34);
    // A buffer of 34 bytes does not fit the removal message and is refused with an error.
    EXPECT_TRUE(m_comm->RemoveProcessInfo_dsk(&wrong));
}

}  // namespace
}  // namespace veyra::test
