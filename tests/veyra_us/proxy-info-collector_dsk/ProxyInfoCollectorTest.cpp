// The proxy info collector: the system's manual proxies and the PROXY entries of the system PAC
// script served by python's http.server become 19-byte address records; runs happen only when
// asked; a PAC server or a resolver that never answers holds neither a run nor a stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "linux/netproxy/FileProxySettingsStore.h"
#include "support/TraceCapture.h"
#include "tests/veyra_us/proxy-comm_dsk/HttpServerProcess.h"
#include "util/pac_us/PacContents.h"
#include "veyra_us/proxy-info-collector_dsk/ProxyInfoCollector_dsk.h"

namespace veyra::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Checks the collector from settings to address bytes, with name resolution replaced by a table or
// a function that hangs. A test fills the sources, calls Refresh, which does not wait for the run,
// then polls with WaitUntil until the run is counted, and only then reads the map, the records and
// the traces. WaitUntil asks once more after its deadline, so a condition met during the last
// sleep still counts. Parsing and record layout are also tested directly, without a run. The
// settings store is global, so tests that install one remove it at the end.
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

// A vector lets the test macros compare the buffer and print its bytes on a mismatch.
std::vector<uint8_t> Bytes(const util::AutoBuffer& buffer) {
    return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

// Names resolve to a fixed table (the machine's resolver is not asked about made-up hosts).
ProxyInfoSources TableSources(std::map<std::string, std::string> names) {
    ProxyInfoSources sources;
    // The table is captured by value because the function is called long after TableSources has
    // returned.
    sources.resolve = [names](const std::string& host, const std::string&, std::vector<util::IP::IpAddr_t>& out) {
        const auto it = names.find(host);
        // An unknown name leaves the output list untouched and reports the error a real resolver
        // would give.
        if (it == names.end()) return boost::system::error_code(boost::asio::error::host_not_found);
        out.emplace_back(boost::asio::ip::make_address(it->second));
        return boost::system::error_code();
    };
    return sources;
}

TEST(ProxyInfoCollectorTest, SystemProxiesAndTheEntriesOfTheSystemPacBecomeRecords) {
    HttpServerProcess server;
    // Entries are taken from the script's text, so the answers for all hosts are collected
    // although no URL is looked up. The lower case entry, the one without a port and the bracketed
    // IPv6 address must not reach the map.
    server.Serve("system.pac",
                 "function FindProxyForURL(url, host) {\n"
                 "  if (host == \"a\") return \"PROXY a.example:8080; PROXY 10.0.0.5:3128; DIRECT\";\n"
                 "  if (host == \"b\") return \"PROXY h.example:8080\";\n"
                 "  if (host == \"c\") return \"PROXY h.example:3128; PROXY h.example:3128\";\n"
                 "  if (host == \"d\") return \"PROXY noport.example; proxy lower.example:1; PROXY [::1]:8080\";\n"
                 "  return \"PROXY manual.example:3128; PROXY unknown.example:99; PROXY 10.1.2.3:8080\";\n}\n");
    ASSERT_TRUE(server.Start());
    TempDir dir;
    auto store = std::make_shared<platform::FileProxySettingsStore>(dir / "network-proxies.json");
    platform::SetProxySettingsStore(store);
    // The manual proxy has port 8080 while the script names the same host with port 3128, so the
    // result shows which source wins.
    WriteFile(
        dir / "network-proxies.json",
        "{\"primary\":\"eth0\",\"services\":{\"eth0\":{\"ProxyAutoConfigEnable\":1,\"ProxyAutoConfigURLString\":\"" +
            server.Url("system.pac") + "\",\"HTTPEnable\":1,\"HTTPProxy\":\"manual.example\",\"HTTPPort\":8080}}}");

    TraceCapture trace;
    auto sources =
        TableSources({{"manual.example", "192.0.2.1"}, {"a.example", "192.0.2.2"}, {"h.example", "192.0.2.3"}});
    std::vector<ProxyRecords> handed;
    std::mutex mutex;
    sources.handleRecords = [&](const ProxyRecords& records) {
        // The records are handed over while a run is in progress, so the list is guarded against
        // the test thread.
        std::lock_guard lock(mutex);
        handed.push_back(records);
    };
    std::vector<std::string> diagnostics;
    sources.diagnostic = [&](const std::string& line) { diagnostics.push_back(line); };
    // Created after everything its callbacks capture by reference, so it is destroyed before them.
    auto collector = ProxyInfoCollector_dsk::CreateInstance(nullptr, sources);
    collector->Refresh();
    ASSERT_TRUE(WaitUntil([&] { return collector->CompletedRuns() == 1; }));

    const auto map = collector->GetProxyInfoMap();
    std::vector<std::string> keys;
    for (const auto& [host, info] : map)
        keys.push_back(host + ":" + std::to_string(info.port) + (info.isName ? "N" : "R"));
    // The map is ordered by host and keeps one port for each. For h.example that is 3128, although
    // 8080 comes first in the script: in the sorted set of entries the text with 3128 precedes the
    // one with 8080. The suffix N marks a name, R a literal address.
    EXPECT_THAT(keys, ElementsAre("10.0.0.5:3128R", "10.1.2.3:8080R", "a.example:8080N", "h.example:3128N",
                                  "manual.example:8080N", "unknown.example:99N"));
    EXPECT_FALSE(trace.Sink().LinesContaining("No port found for noport.example").empty());
    EXPECT_FALSE(trace.Sink().LinesContaining("unknown.example resolve failed").empty());
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0],
              "Known proxies: 10.0.0.5:3128(R); 10.1.2.3:8080(R); a.example:8080(N); h.example:3128(N); "
              "manual.example:8080(N); unknown.example:99(N); ");

    // Records in map order; an unresolved name gives none.
    std::lock_guard lock(mutex);
    ASSERT_EQ(handed.size(), 1u);
    // Six hosts are known, but unknown.example is not in the table and yields no record.
    ASSERT_EQ(handed[0].size(), 5u);
    util::AutoBuffer payload;
    ProxyInfoCollector_dsk::SerializeProxyEndpoints(handed[0], payload);
    ASSERT_EQ(payload.Size(), 5u * 19u);
    const std::vector<uint8_t> second(payload.Data() + 19, payload.Data() + 38);
    // The first byte is 1 for IPv4. The address follows with its bytes reversed, 3 2 1 10, padded
    // with zeros to 16 bytes, and the port comes last with its high byte first: 0x1F90 is 8080.
    EXPECT_EQ(second, (std::vector<uint8_t>{1, 3, 2, 1, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1F, 0x90}));
    platform::SetProxySettingsStore(nullptr);
}

// Entries are found in one pass over the script, whatever their length: the texts a regular
// expression search for "PROXY [^\";]+" finds, left to right.
TEST(ProxyInfoCollectorTest, ProxyEntriesAreTheTextsUpToAQuoteOrSemicolon) {
    // The expected value is a set, so neither order nor repetition of entries is checked here. The
    // keyword needs upper case and a space after it; a second space stays part of the entry.
    const std::pair<std::string, std::set<std::string>> cases[] = {
        {"return \"PROXY a:1; PROXY b:2; DIRECT\";", {"PROXY a:1", "PROXY b:2"}},
        {"PROXY ;PROXY \"PROXY x", {"PROXY x"}},              // an empty entry is none
        {"PROXY PROXY a:1", {"PROXY PROXY a:1"}},             // the first keyword takes the rest
        {"xPROXY a:1\nPROXY b:2", {"PROXY a:1\nPROXY b:2"}},  // a line end does not end an entry
        {"proxy a:1; PROXYb:2; PROXY  c:3", {"PROXY  c:3"}},
        {"PROXY", {}},
        {"", {}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ProxyInfoCollector_dsk::FindProxyEntries(text), expected) << text;
    // Only the first kMaxPacScriptBytes are read.
    const std::string tail = std::string(util::kMaxPacScriptBytes - 7, ' ') + "PROXY late:1";
    // The padding leaves room for seven characters below the limit, and "PROXY l" is exactly seven
    // long. An entry cut by the limit is returned cut, not dropped.
    EXPECT_EQ(ProxyInfoCollector_dsk::FindProxyEntries(tail), (std::set<std::string>{"PROXY l"}));
}

// A hostile script server: an entry of 200 KB (which a backtracking regular expression search
// follows one stack frame per character, to the end of the thread's stack) and a script longer than
// any real one. The collector reads the first in one pass and refuses the second.
TEST(ProxyInfoCollectorTest, HugeEntriesAndScriptsFromTheServerAreSurvived) {
    HttpServerProcess server;
    const std::string longName(200 * 1024, 'a');
    // The second long entry stands in a script comment. The search does not know JavaScript, so it
    // is collected like the others.
    server.Serve("long.pac", "function FindProxyForURL(url, host) {\n  return \"PROXY " + longName +
                                 ":8080; PROXY 10.0.0.7:3128; DIRECT\";\n}\n// PROXY " + std::string(200 * 1024, 'b') +
                                 ":1\n");
    // The entry sits at the very start, well within the limit, and still must not appear: a script
    // that is too long is refused as a whole, unlike text given to FindProxyEntries, which is cut.
    server.Serve("huge.pac", "function FindProxyForURL(url, host) { return \"PROXY 10.0.0.8:3128\"; }\n//" +
                                 std::string(util::kMaxPacScriptBytes, ' '));
    ASSERT_TRUE(server.Start());
    TempDir dir;
    auto store = std::make_shared<platform::FileProxySettingsStore>(dir / "network-proxies.json");
    platform::SetProxySettingsStore(store);
    TraceCapture trace;
    for (const char* name : {"long.pac", "huge.pac"}) {
        SCOPED_TRACE(name);
        // The call returns an error value, so false means that the URL was stored.
        ASSERT_FALSE(store->SetAutoProxyUrl("eth0", server.Url(name)));
        auto collector = ProxyInfoCollector_dsk::CreateInstance(nullptr, TableSources({}));
        collector->Refresh();
        ASSERT_TRUE(WaitUntil([&] { return collector->CompletedRuns() == 1; }, 30s));
        std::vector<std::string> keys;
        // Long hosts are shortened to eight characters and their length, such as
        // aaaaaaaa...204800, to keep a failure message readable while still proving that no
        // character was lost.
        for (const auto& [host, info] : collector->GetProxyInfoMap())
            keys.push_back(host.size() > 16 ? host.substr(0, 8) + "..." + std::to_string(host.size()) : host);
        if (std::string(name) == "long.pac") {
            EXPECT_THAT(keys, ElementsAre("10.0.0.7", "aaaaaaaa..." + std::to_string(longName.size()),
                                          "bbbbbbbb..." + std::to_string(200 * 1024)));
        } else {
            EXPECT_TRUE(keys.empty());
            EXPECT_FALSE(trace.Sink().LinesContaining("is longer than").empty());
        }
    }
    platform::SetProxySettingsStore(nullptr);
}

TEST(ProxyInfoCollectorTest, OnlyRefreshesWorkAndNothingIsSentForAnEmptySystem) {
    auto sources = TableSources({});
    sources.systemProxyConfig = [](std::string&, std::vector<std::pair<std::string, uint16_t>>&,
                                   std::vector<std::string>&, bool&) { return false; };
    std::atomic<int> handed{0};
    // Starts at a value no empty run could produce, so the zero expected later proves that the
    // handler was given an empty list.
    std::atomic<std::size_t> size{99};
    sources.handleRecords = [&](const ProxyRecords& records) {
        // The size is stored before the counter is raised; the test thread waits for the counter
        // and may then read the size.
        size = records.size();
        ++handed;
    };
    auto collector = ProxyInfoCollector_dsk::CreateInstance(nullptr, sources);
    collector->SetPeriod(1ms);  // timed runs do nothing
    // Long enough for about fifty periods to pass, so a timed run that did any work would have
    // called the handler.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handed, 0);
    collector->Refresh();
    ASSERT_TRUE(WaitUntil([&] { return handed == 1; }));
    EXPECT_EQ(size, 0u);
    // The buffer does not start empty, which shows that serializing no records also clears what
    // was there before.
    util::AutoBuffer payload(7);
    ProxyInfoCollector_dsk::SerializeProxyEndpoints({}, payload);
    EXPECT_EQ(payload.Size(), 0u);
}

TEST(ProxyInfoCollectorTest, ManualProxyWinsOverThePacPortAndPortsConvertAsText) {
    auto collector = ProxyInfoCollector_dsk::CreateInstance(nullptr, TableSources({}));
    // The order matters: the manual entry is added first, and the script's later entry for the
    // same host does not replace it.
    collector->AddProxyInfoMap("h", 8080);
    // Port texts with a sign are converted: +81 gives 81 and -1 wraps to 65535. The value 65536
    // does not fit in 16 bits and x1 is no number, so r and s are left out.
    collector->ParsePAC("return \"PROXY h:3128; PROXY p:+81; PROXY q:-1; PROXY r:65536; PROXY s:x1\";");
    std::map<std::string, uint16_t> ports;
    for (const auto& [host, info] : collector->GetProxyInfoMap()) ports[host] = info.port;
    EXPECT_EQ(ports, (std::map<std::string, uint16_t>{{"h", 8080}, {"p", 81}, {"q", 65535}}));
}

TEST(ProxyInfoCollectorTest, RecordLayout) {
    const auto v4 = ProxyInfoCollector_dsk::MakeRecord(boost::asio::ip::make_address("10.1.2.3"), 8080);
    ASSERT_TRUE(v4);
    EXPECT_EQ(Bytes(*v4), (std::vector<uint8_t>{1, 3, 2, 1, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1F, 0x90}));
    const auto v6 = ProxyInfoCollector_dsk::MakeRecord(boost::asio::ip::make_address("2001:db8::1"), 443);
    ASSERT_TRUE(v6);
    // For IPv6 the first byte is 0 and the 16 address bytes keep their network order, unlike the
    // reversed IPv4 form. Port 443 is 0x01BB.
    EXPECT_EQ(Bytes(*v6),
              (std::vector<uint8_t>{0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB}));
    // Port 0 yields no record at all.
    EXPECT_FALSE(ProxyInfoCollector_dsk::MakeRecord(boost::asio::ip::make_address("10.1.2.3"), 0));
}

// A PAC server that accepts and never answers, and a resolver that never returns: the run ends
// within its limits, and a stop during a wait returns at once.
TEST(ProxyInfoCollectorTest, SilentPacServerAndResolverAreBounded) {
    // Nothing ever calls accept on this socket. The kernel completes connections into the listen
    // queue by itself, so a client connects, sends its request and then waits for an answer that
    // never comes.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_EQ(::listen(listener, 8), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/never.pac";

    auto hang = std::make_shared<std::promise<void>>();
    // The resolver function holds its own copy of the shared future, so a call still waiting does
    // not depend on the locals of this test. If a failed assertion leaves the test early,
    // destroying the promise also ends the wait.
    auto hung = hang->get_future().share();
    ProxyInfoSources sources;
    // Gives both a script URL and a manual proxy, so one run meets the silent server as well as
    // the hanging resolver.
    sources.systemProxyConfig = [url](std::string& pac, std::vector<std::pair<std::string, uint16_t>>& proxies,
                                      std::vector<std::string>&, bool&) {
        pac = url;
        proxies.push_back({"slow.example", 3128});
        return true;
    };
    sources.resolve = [hung](const std::string&, const std::string&, std::vector<util::IP::IpAddr_t>&) {
        hung.wait();
        return boost::system::error_code();
    };
    sources.pacTimeLimit = 300ms;
    sources.resolveTimeLimit = 300ms;
    auto collector = ProxyInfoCollector_dsk::CreateInstance(nullptr, sources);
    const auto start = std::chrono::steady_clock::now();
    collector->Refresh();
    ASSERT_TRUE(WaitUntil([&] { return collector->CompletedRuns() == 1; }, 5s));
    // The two limits add up to 600 ms for the one script and the one name; three seconds leave
    // room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(collector->GetRecords().empty());

    // A stop while the next run waits for the silent server returns at once.
    sources.pacTimeLimit = 60s;
    auto second = ProxyInfoCollector_dsk::CreateInstance(nullptr, sources);
    second->Refresh();
    // Gives the run time to reach its wait for the server, so that the stop interrupts a wait and
    // not a run that has yet to begin.
    std::this_thread::sleep_for(100ms);
    const auto stopStart = std::chrono::steady_clock::now();
    second->Stop();
    // Far below the limit of 60 seconds, so the stop must have broken off the wait, not outlasted
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - stopStart, 2s);
    // Releases the resolver calls that are still blocked on the future.
    hang->set_value();
    ::close(listener);
}

}  // namespace
}  // namespace veyra::test
