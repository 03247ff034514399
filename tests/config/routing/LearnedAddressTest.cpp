// What the snooper keeps of the addresses its answers teach: bounded per answer, per table (the
// newest kept) and in age (a week), forgotten with their domain (every answer's), and kept across
// a restart in root's file (a real file in a temporary directory).
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "config/routing/DnsSnooper.h"
#include "config/routing/LearnedAddressStore.h"
#include "config/routing/Router.h"
#include "tests/config/routing/RoutingTestSupport.h"

namespace veyra::config {
namespace {

namespace fs = std::filesystem;
using test::Ip;

// A whole IPv4 packet: the client's (10.0.0.5:40000) query for the name to the test server
// (10.0.0.53:53), or the server's answer with the addresses first, first + 1, ... (count of them),
// each with the TTL.
util::AutoBuffer Packet(bool query, const std::string& name, uint32_t first, uint32_t count, uint32_t ttl) {
    std::string dns;
    const auto put16 = [&](uint16_t v) {
        dns += static_cast<char>(v >> 8);
        dns += static_cast<char>(v & 0xFF);
    };
    put16(0x1234);
    put16(query ? 0x0100 : 0x8180);
    put16(1);
    put16(static_cast<uint16_t>(count));
    put16(0);
    put16(0);
    std::size_t begin = 0;
    while (begin < name.size()) {
        const std::size_t dot = std::min(name.find('.', begin), name.size());
        dns += static_cast<char>(dot - begin);
        dns += name.substr(begin, dot - begin);
        begin = dot + 1;
    }
    dns += '\0';
    put16(1);
    put16(1);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t address = first + i;
        put16(0xC00C);
        put16(1);
        put16(1);
        put16(static_cast<uint16_t>(ttl >> 16));
        put16(static_cast<uint16_t>(ttl & 0xFFFF));
        put16(4);
        put16(static_cast<uint16_t>(address >> 16));
        put16(static_cast<uint16_t>(address & 0xFFFF));
    }
    const std::size_t udpLength = 8 + dns.size();
    std::string packet;
    const auto add16 = [&](uint16_t v) {
        packet += static_cast<char>(v >> 8);
        packet += static_cast<char>(v & 0xFF);
    };
    add16(0x4500);
    add16(static_cast<uint16_t>(20 + udpLength));
    add16(0);
    add16(0);
    add16(0x4011);  // TTL 64, UDP
    add16(0);       // header checksum, below
    const std::string server("\x0a\x00\x00\x35", 4), client("\x0a\x00\x00\x05", 4);
    packet += query ? client + server : server + client;
    uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2)
        sum += (static_cast<uint8_t>(packet[i]) << 8) | static_cast<uint8_t>(packet[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    packet[10] = static_cast<char>(~sum >> 8);
    packet[11] = static_cast<char>(~sum & 0xFF);
    add16(query ? 40000 : 53);
    add16(query ? 53 : 40000);
    add16(static_cast<uint16_t>(udpLength));
    add16(0);  // no UDP checksum
    packet += dns;
    return test::Bytes(packet);
}

uint32_t V4(const std::string& text) { return boost::asio::ip::make_address_v4(text).to_uint(); }
IpAddr_t FromV4(uint32_t address) { return IpAddr_t(boost::asio::ip::address_v4(address)); }

// Records what the snooper tells, and what a listener that follows it in order holds ("address pass").
class RecordingListener : public LearnedAddressListener {
public:
    void Learned(const std::vector<LearnedIp>& addresses) override {
        for (const auto& a : addresses) {
            learned.push_back(util::IP::IpAddrToString(a.address) + (a.bypass ? " pass " : " proxy ") +
                              std::to_string(a.seconds));
            held.insert(util::IP::IpAddrToString(a.address) + (a.bypass ? " pass" : " proxy"));
        }
    }
    void Forgotten(bool bypass, const IpAddr_t* address) override {
        forgotten.push_back((address ? util::IP::IpAddrToString(*address) : std::string("all")) +
                            (bypass ? " pass" : " proxy"));
        if (address) {
            held.erase(forgotten.back());
        } else {
            for (auto it = held.begin(); it != held.end();)
                it = it->ends_with(bypass ? " pass" : " proxy") ? held.erase(it) : std::next(it);
        }
    }
    std::vector<std::string> learned;
    std::vector<std::string> forgotten;
    std::set<std::string> held;
};

// The snooper's live addresses as the recording listener writes them.
std::set<std::string> Held(DnsSnooper& snooper) {
    std::set<std::string> held;
    for (const auto& entry : snooper.Learned())
        held.insert(util::IP::IpAddrToString(entry.address) + (entry.bypass ? " pass" : " proxy"));
    return held;
}

class LearnedAddressTest : public testing::Test {
protected:
    LearnedAddressTest() : router(&clock) {
        delegate.router = &router;
        router.Snooper().SetLearnedAddressListener(listener);
    }
    // One question for the name, its answer and the decision.
    void Teach(const std::string& name, uint32_t first, uint32_t count, uint32_t ttl, bool bypass = true) {
        util::AutoBuffer query = Packet(true, name, 0, 0, 0);
        IpAddr_t server;
        uint16_t id = 0;
        ASSERT_TRUE(router.SnoopDns(delegate, query, server, false, 17, Ip("10.0.0.5"), 40000, id)) << name;
        util::AutoBuffer answer = Packet(false, name, first, count, ttl);
        IpAddr_t from;
        bool complete = true;
        ASSERT_TRUE(router.HandleDnsResponse(delegate, answer, from, false, 17, 42, Ip("10.0.0.5"), 40000, complete))
            << name;
        router.RoutingDecision(delegate, delegate.LastCheckId(), bypass, !bypass, false);
        ASSERT_EQ(delegate.TakeDelivered().size(), 1u);
    }

    ManualSecondsClock clock{1000};
    Router router;
    test::RecordingDelegate delegate;
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
};

TEST_F(LearnedAddressTest, OneAnswerTeachesItsFirstAddressesForAWeekAtMost) {
    // 4,000 addresses with a time to live of 68 years.
    Teach("www.example.com", V4("44.0.0.0"), 4000, 0x7FFFFFFF);
    DnsSnooper& snooper = router.Snooper();
    EXPECT_EQ(snooper.DomainAddressCount(), DnsSnooper::kMaxLearnedPerAnswer);
    ASSERT_EQ(listener->learned.size(), DnsSnooper::kMaxLearnedPerAnswer);
    EXPECT_EQ(listener->learned.front(), "44.0.0.0 pass " + std::to_string(DnsSnooper::kMaxLearnedSeconds));
    EXPECT_TRUE(snooper.IsBypassed(Ip("44.0.0.63")));
    EXPECT_FALSE(snooper.IsBypassed(Ip("44.0.0.64")));
    clock.Advance(DnsSnooper::kMaxLearnedSeconds - 1);
    EXPECT_TRUE(snooper.IsBypassed(Ip("44.0.0.1")));  // refreshed by the look-up: 180 s more
    clock.Advance(181);
    EXPECT_FALSE(snooper.IsBypassed(Ip("44.0.0.1")));
    EXPECT_FALSE(snooper.IsBypassed(Ip("44.0.0.2")));
    // The same for the addresses the cloud must always see.
    Teach("www.example.com", V4("45.0.0.0"), 4000, 0x7FFFFFFF, false);
    EXPECT_EQ(snooper.AlwaysTunnelAddressCount(), DnsSnooper::kMaxLearnedPerAnswer);
    clock.Advance(DnsSnooper::kMaxLearnedSeconds + 1);
    EXPECT_FALSE(snooper.IsAlwaysTunneled(Ip("45.0.0.1")));
}

// Many answers: each table keeps the newest DnsBypassTrie::kMaxEntries addresses, and what the agent
// allocates stays bounded.
TEST_F(LearnedAddressTest, ManyAnswersKeepTheNewestAddressesOfEachTable) {
    DnsSnooper& snooper = router.Snooper();
    const auto allocated = [] { return mallinfo2().uordblks; };
    const auto address = [](uint32_t answer, uint32_t index) { return FromV4(V4("44.0.0.0") + answer * 4000 + index); };
    Teach("www.example.com", V4("44.0.0.0"), 4000, 600);
    const std::size_t before = allocated();
    for (uint32_t i = 1; i < 300; ++i) Teach("www.example.com", V4("44.0.0.0") + i * 4000, 4000, 600);
    const std::size_t after = allocated();
    std::printf("300 answers of 4,000 addresses: %u addresses kept, %.1f MB more allocated\n",
                snooper.DomainAddressCount(), (static_cast<double>(after) - static_cast<double>(before)) / 1048576.0);
    EXPECT_EQ(snooper.DomainAddressCount(), DnsBypassTrie::kMaxEntries);
    // The oldest went first: the first answers' addresses no longer pass, the last one's do.
    EXPECT_FALSE(snooper.IsBypassed(address(0, 0)));
    EXPECT_FALSE(snooper.IsBypassed(address(43, 63)));
    EXPECT_TRUE(snooper.IsBypassed(address(44, 0)));
    EXPECT_TRUE(snooper.IsBypassed(address(299, 63)));
    // A re-learned address is the newest again and outlives those learned before it.
    Teach("www.example.com", V4("44.0.0.0") + 100 * 4000, 1, 600);
    for (uint32_t i = 300; i < 555; ++i) Teach("www.example.com", V4("44.0.0.0") + i * 4000, 64, 600);
    EXPECT_EQ(snooper.DomainAddressCount(), DnsBypassTrie::kMaxEntries);
    EXPECT_TRUE(snooper.IsBypassed(address(100, 0)));
    EXPECT_FALSE(snooper.IsBypassed(address(299, 0)));
    EXPECT_TRUE(snooper.IsBypassed(address(299, 63)));
}

// An address a table drops for room is forgotten by the listener as well: it holds what the snooper
// holds, of both kinds, and a domain taken off later leaves none of its addresses with it.
TEST_F(LearnedAddressTest, AddressesDroppedForRoomAreForgottenByTheListener) {
    DnsSnooper& snooper = router.Snooper();
    for (const bool bypass : {true, false}) {
        // The first answer's addresses are the oldest, dropped as the other domain's answers arrive.
        Teach("www.example.com", V4("44.0.0.0"), 64, 600, bypass);
        const uint32_t answers = DnsBypassTrie::kMaxEntries / 64;
        for (uint32_t i = 1; i < answers; ++i) Teach("other.example.net", V4("45.0.0.0") + i * 64, 64, 600, bypass);
        Teach("www.example.com", V4("46.0.0.0"), 32, 600, bypass);
        EXPECT_EQ(Held(snooper), listener->held) << bypass;
        EXPECT_EQ(listener->held.count("44.0.0.31" + std::string(bypass ? " pass" : " proxy")), 0u);
        EXPECT_EQ(listener->held.count("44.0.0.32" + std::string(bypass ? " pass" : " proxy")), 1u);
    }
    EXPECT_EQ(listener->held.size(), 2u * DnsBypassTrie::kMaxEntries);
    snooper.ForgetDomains({"example.com"});
    EXPECT_EQ(Held(snooper), listener->held);
    for (const auto& address : listener->held) {
        if (address.ends_with(" pass")) {
            EXPECT_TRUE(address.starts_with("45.")) << address;
        }
    }
    // Taken back from root's file, the same: what is dropped on the way is not told as learned.
    Router fresh(&clock);
    auto told = std::make_shared<RecordingListener>();
    fresh.Snooper().SetLearnedAddressListener(told);
    std::vector<DnsSnooper::LearnedEntry> entries;
    for (uint32_t i = 0; i < DnsBypassTrie::kMaxEntries + 100; ++i)
        entries.push_back({FromV4(V4("47.0.0.0") + i), true, "www.example.com", 600});
    fresh.Snooper().Restore(entries);
    EXPECT_EQ(Held(fresh.Snooper()), told->held);
    EXPECT_EQ(told->held.size(), DnsBypassTrie::kMaxEntries);
}

TEST_F(LearnedAddressTest, ADomainTakenOffForgetsTheAddressesOfEveryOneOfItsAnswers) {
    DnsSnooper& snooper = router.Snooper();
    // Two answers with different addresses (as a CDN gives), one of another domain, one learned
    // otherwise.
    Teach("www.example.com", V4("198.51.100.3"), 1, 300);
    Teach("www.example.com", V4("198.51.100.4"), 2, 300);
    Teach("cdn.example.net", V4("203.0.113.7"), 1, 300);
    snooper.AddDomainBypassIp(Ip("192.0.2.9"));
    listener->forgotten.clear();
    // The core names the last answer's address: every address of the domain goes.
    snooper.RemoveDomainBypass(Ip("198.51.100.5"));
    EXPECT_EQ(listener->forgotten,
              (std::vector<std::string>{"198.51.100.5 pass", "198.51.100.3 pass", "198.51.100.4 pass"}));
    for (const char* gone : {"198.51.100.3", "198.51.100.4", "198.51.100.5"})
        EXPECT_FALSE(snooper.IsBypassed(Ip(gone))) << gone;
    EXPECT_TRUE(snooper.IsBypassed(Ip("203.0.113.7")));
    EXPECT_TRUE(snooper.IsBypassed(Ip("192.0.2.9")));

    // By the domain's name: its names below it too, letter case aside; others stay.
    Teach("www.example.com", V4("198.51.100.3"), 1, 300);
    Teach("img.cdn.example.net", V4("203.0.113.8"), 1, 300);
    listener->forgotten.clear();
    snooper.ForgetDomains({"EXAMPLE.net", "le.com"});
    EXPECT_EQ(listener->forgotten, (std::vector<std::string>{"203.0.113.7 pass", "203.0.113.8 pass"}));
    EXPECT_TRUE(snooper.IsBypassed(Ip("198.51.100.3")));
    snooper.ForgetDomains({"example.com"});
    EXPECT_FALSE(snooper.IsBypassed(Ip("198.51.100.3")));
    EXPECT_TRUE(snooper.IsBypassed(Ip("192.0.2.9")));
}

class LearnedAddressStoreTest : public LearnedAddressTest {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("veyra-learned-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string Path() const { return (m_dir / LearnedAddressStore::kFileName).string(); }
    std::string Text() const {
        std::ifstream in(Path());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    int64_t m_wall = 1700000000;
    LearnedAddressStore::WallClock Wall() {
        return [this] { return m_wall; };
    }
    fs::path m_dir;
};

TEST_F(LearnedAddressStoreTest, LearnedAddressesComeBackAfterARestartWithTheTimeTheyHaveLeft) {
    Teach("www.example.com", V4("198.51.100.3"), 2, 600);
    Teach("ztna.example.com", V4("198.51.100.5"), 1, 0x7FFFFFFF, false);
    {
        LearnedAddressStore store(router.Snooper(), Path(), Wall());
        store.Changed();
    }  // written as it goes
    struct stat info {};
    ASSERT_EQ(::stat(Path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const int64_t passUntil = m_wall + 600 + DnsSnooper::kRefreshTime + DnsSnooper::kHoldTime;
    const int64_t proxyUntil = m_wall + DnsSnooper::kMaxLearnedSeconds;
    EXPECT_EQ(Text(),
              "veyra-learned-addresses 1\n"
              "pass 198.51.100.3 " +
                  std::to_string(passUntil) +
                  " www.example.com\n"
                  "pass 198.51.100.4 " +
                  std::to_string(passUntil) +
                  " www.example.com\n"
                  "proxy 198.51.100.5 " +
                  std::to_string(proxyUntil) + " ztna.example.com\n");

    // A new process, 1,000 seconds later (its own elapsed-seconds clock).
    m_wall += 1000;
    ManualSecondsClock restarted{5};
    Router again(&restarted);
    auto told = std::make_shared<RecordingListener>();
    again.Snooper().SetLearnedAddressListener(told);
    LearnedAddressStore store(again.Snooper(), Path(), Wall());
    EXPECT_EQ(store.Restore(), 3u);
    EXPECT_TRUE(again.Snooper().IsBypassed(Ip("198.51.100.4")));
    EXPECT_TRUE(again.Snooper().IsAlwaysTunneled(Ip("198.51.100.5")));
    const std::string left = std::to_string(passUntil - m_wall);
    EXPECT_EQ(told->learned, (std::vector<std::string>{"198.51.100.3 pass " + left, "198.51.100.4 pass " + left,
                                                       "198.51.100.5 proxy 4294967295"}));
    // Forgotten with their domain as before the restart.
    again.Snooper().RemoveDomainBypass(Ip("198.51.100.3"));
    EXPECT_FALSE(again.Snooper().IsBypassed(Ip("198.51.100.4")));
    // When their time is up, nothing is taken.
    m_wall = passUntil;
    Router later(&restarted);
    EXPECT_EQ(LearnedAddressStore(later.Snooper(), Path(), Wall()).Restore(), 1u);
    EXPECT_FALSE(later.Snooper().IsBypassed(Ip("198.51.100.3")));
}

// The policy's first application after a start clears the bypassed addresses, then names its
// domains: what was restored stays for those domains only.
TEST_F(LearnedAddressStoreTest, RestoredAddressesStayForThePolicysDomainsOnly) {
    std::ofstream(Path()) << "veyra-learned-addresses 1\n"
                          << "pass 198.51.100.3 " << m_wall + 600 << " www.example.com\n"
                          << "pass 198.51.100.4 " << m_wall + 600 << " old.example.net\n";
    ::chmod(Path().c_str(), 0600);
    DnsSnooper& snooper = router.Snooper();
    ASSERT_EQ(LearnedAddressStore(snooper, Path(), Wall()).Restore(), 2u);
    snooper.AddDomainBypassIp(Ip("192.0.2.9"));
    listener->forgotten.clear();
    snooper.ClearDomainBypass();
    EXPECT_EQ(listener->forgotten, (std::vector<std::string>{"192.0.2.9 pass"}));
    EXPECT_TRUE(snooper.IsBypassed(Ip("198.51.100.3")));
    EXPECT_TRUE(snooper.IsBypassed(Ip("198.51.100.4")));
    snooper.KeepDomains({"example.com"});
    EXPECT_EQ(listener->forgotten, (std::vector<std::string>{"192.0.2.9 pass", "198.51.100.4 pass"}));
    EXPECT_TRUE(snooper.IsBypassed(Ip("198.51.100.3")));
    EXPECT_FALSE(snooper.IsBypassed(Ip("198.51.100.4")));
    // Confirmed, they are cleared as any other.
    snooper.ClearDomainBypass();
    EXPECT_FALSE(snooper.IsBypassed(Ip("198.51.100.3")));
    // An empty policy keeps none.
    ASSERT_EQ(LearnedAddressStore(snooper, Path(), Wall()).Restore(), 2u);
    snooper.KeepDomains({});
    EXPECT_EQ(snooper.DomainAddressCount(), 0u);
}

TEST_F(LearnedAddressStoreTest, OnlyTheAgentsOwnWellFormedFileIsTaken) {
    const auto write = [&](const std::string& text, mode_t mode) {
        fs::remove(Path());
        std::ofstream(Path()) << text;
        ::chmod(Path().c_str(), mode);
    };
    const std::string until = std::to_string(m_wall + 600);
    const std::string good = "pass 198.51.100.3 " + until + " www.example.com\n";
    const std::pair<std::string, std::size_t> files[] = {
        {"veyra-learned-addresses 1\n" + good, 1},
        {"other-header 1\n" + good, 0},
        {"veyra-learned-addresses 1\n" + good + "pass 300.1.1.1 " + until + " x.test\n" + "drop 198.51.100.4 " + until +
             " x.test\n" + "pass 198.51.100.5 " + until + " bad/name\n" + "pass 198.51.100.6 " + until +
             " x.test extra\n" + "pass 198.51.100.7 soon x.test\n" + "proxy 2001:db8::7 " + until + " -\n",
         2},
        // A time beyond a week is cut to a week.
        {"veyra-learned-addresses 1\npass 198.51.100.8 " + std::to_string(m_wall + 100 * 86400) + " x.test\n", 1},
    };
    for (const auto& [text, taken] : files) {
        write(text, 0600);
        Router fresh(&clock);
        EXPECT_EQ(LearnedAddressStore(fresh.Snooper(), Path(), Wall()).Restore(), taken) << text;
    }
    Router capped(&clock);
    write(files[3].first, 0600);
    (void)LearnedAddressStore(capped.Snooper(), Path(), Wall()).Restore();
    const auto entries = capped.Snooper().Learned();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].secondsLeft, DnsSnooper::kMaxLearnedSeconds);
    // Writable by others, or not a regular file: not taken.
    write(files[0].first, 0666);
    Router loose(&clock);
    EXPECT_EQ(LearnedAddressStore(loose.Snooper(), Path(), Wall()).Restore(), 0u);
    fs::remove(Path());
    fs::create_symlink("/etc/hostname", Path());
    EXPECT_EQ(LearnedAddressStore(loose.Snooper(), Path(), Wall()).Restore(), 0u);
    fs::remove(Path());
    // Too large.
    write("veyra-learned-addresses 1\n" + std::string(LearnedAddressStore::kMaxFileBytes, '#'), 0600);
    EXPECT_EQ(LearnedAddressStore(loose.Snooper(), Path(), Wall()).Restore(), 0u);
}

// The written file stays within its bound however many addresses there are (the tables' bounds).
TEST_F(LearnedAddressStoreTest, TheFileIsBounded) {
    std::vector<DnsSnooper::LearnedEntry> entries;
    for (uint32_t i = 0; i < 3 * DnsBypassTrie::kMaxEntries; ++i)
        entries.push_back({FromV4(V4("44.0.0.0") + i), i % 2 == 0, std::string(250, 'a') + ".x", 600});
    const std::string text = LearnedAddressStore::Format(entries, m_wall);
    EXPECT_LE(text.size(), LearnedAddressStore::kMaxFileBytes);
    const auto back = LearnedAddressStore::Parse(text, m_wall);
    EXPECT_LE(back.size(), 2u * DnsBypassTrie::kMaxEntries);
    ASSERT_FALSE(back.empty());
    // The newest are the ones kept.
    EXPECT_EQ(back.back().address, entries.back().address);
}

}  // namespace
}  // namespace veyra::config
