// The machine's resolvers: the same contract for the resolv.conf reader (on files of the test's
// own) and the in-memory fake, and what only the reader does with the files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake/dns/FakeSystemResolvers.h"
#include "linux/dns/ResolvConfResolvers.h"

namespace veyra::platform {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;

// Keeps the order of the addresses, so comparing the texts also checks the order of the servers,
// and a failure prints them readably.
std::vector<std::string> Texts(const std::vector<boost::asio::ip::address>& addresses) {
    std::vector<std::string> texts;
    for (const auto& address : addresses) texts.push_back(address.to_string());
    return texts;
}

class TempDirectory {
public:
    TempDirectory() {
        std::string pattern = (fs::temp_directory_path() / "veyra-resolvers-XXXXXX").string();
        // mkdtemp writes the chosen name into the buffer it is given, so it needs the string's own
        // data. On failure the path stays empty, which SetUp asserts on and the destructor skips.
        m_path = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDirectory() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        if (!m_path.empty()) fs::remove_all(m_path, ignored);
    }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// Replaces the file as configuration tools do: a new file renamed over the old one.
void WriteFile(const fs::path& path, const std::string& text) {
    // Placed next to the target so that the rename stays within one file system.
    const fs::path temporary = path.string() + ".new";
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before the rename.
    std::ofstream(temporary) << text;
    fs::rename(temporary, path);
}

// A subject of the contract: the resolvers, and how the test says which servers the machine uses.
struct Subject {
    std::string name;
    std::function<std::shared_ptr<SystemResolvers>(const fs::path& directory)> make;
    // Called after `make`: the fake's version works on the object that `make` left in g_fake. It
    // replaces the whole server list.
    std::function<void(const fs::path& directory, const std::vector<std::string>& servers)> configure;
};

// The fake made last. Both functions of the fake's row reach it here, because `configure` is given
// only a directory and not the resolvers.
std::shared_ptr<FakeSystemResolvers> g_fake;

// The position in this list is the test parameter, so the order must match the indices and names
// given where the suite is instantiated.
std::vector<Subject> Subjects() {
    return {
        {"resolv.conf",
         [](const fs::path& directory) {
             // An interval of zero lets a changed file show at the next question, which the
             // contract's change test relies on. The upstream file is never written in the
             // contract tests.
             return std::make_shared<ResolvConfResolvers>(
                 ResolvConfResolvers::Files{(directory / "resolv.conf").string(), (directory / "upstream").string()},
                 std::chrono::milliseconds(0));
         },
         [](const fs::path& directory, const std::vector<std::string>& servers) {
             // The comment and the other keywords are there for the reader to pass over.
             std::string text = "# made by the test\nsearch lab.test\noptions edns0\n";
             for (const auto& server : servers) text += "nameserver " + server + "\n";
             WriteFile(directory / "resolv.conf", text);
         }},
        {"fake",
         [](const fs::path&) {
             g_fake = std::make_shared<FakeSystemResolvers>();
             return g_fake;
         },
         [](const fs::path&, const std::vector<std::string>& servers) { g_fake->SetServers(servers); }},
    };
}

class SystemResolversContract : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no file is written to a
        // path without a directory.
        ASSERT_FALSE(directory.Path().empty());
        subject = Subjects()[GetParam()];
        resolvers = subject.make(directory.Path());
        // Comes after the resolvers are made, so the reader is constructed while its file does not
        // exist yet.
        subject.configure(directory.Path(), {"198.51.100.2", "2001:db8::53"});
    }
    // Declared first and so destroyed last, after the resolvers that read from it.
    TempDirectory directory;
    Subject subject;
    std::shared_ptr<SystemResolvers> resolvers;
};

TEST_P(SystemResolversContract, TheConfiguredServersAreTheMachinesAndNoOthers) {
    EXPECT_EQ(Texts(resolvers->Servers()), (std::vector<std::string>{"198.51.100.2", "2001:db8::53"}));
    // An IPv4 address written in its IPv6-mapped form counts as the same server. Loopback is
    // refused here because the configuration names servers; it stands in only when none is named.
    const std::pair<const char*, bool> cases[] = {
        {"198.51.100.2", true},          {"::ffff:198.51.100.2", true}, {"2001:db8::53", true},
        {"198.51.100.99", false},        {"198.51.100.3", false},       {"2001:db8::54", false},
        {"::ffff:198.51.100.99", false}, {"127.0.0.1", false},
    };
    for (const auto& [server, expected] : cases) {
        SCOPED_TRACE(server);
        EXPECT_EQ(resolvers->IsSystemResolver(make_address(server)), expected);
    }
}

TEST_P(SystemResolversContract, AChangedConfigurationIsTaken) {
    // Asking first makes the subject answer from the old list, so the checks below show a real
    // change and not a first read.
    ASSERT_TRUE(resolvers->IsSystemResolver(make_address("198.51.100.2")));
    subject.configure(directory.Path(), {"203.0.113.53"});
    EXPECT_TRUE(resolvers->IsSystemResolver(make_address("203.0.113.53")));
    EXPECT_FALSE(resolvers->IsSystemResolver(make_address("198.51.100.2")));
    EXPECT_EQ(Texts(resolvers->Servers()), std::vector<std::string>{"203.0.113.53"});
}

// The values are indices into Subjects(): 0 is the resolv.conf reader, 1 the fake.
INSTANTIATE_TEST_SUITE_P(Implementations, SystemResolversContract, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return info.param == 0 ? std::string("ResolvConf") : std::string("Fake");
                         });

TEST(FakeSystemResolversTest, RecordsEachQuestion) {
    FakeSystemResolvers fake;
    fake.SetServers({"198.51.100.2"});
    (void)fake.IsSystemResolver(make_address("::ffff:198.51.100.2"));
    (void)fake.Servers();
    // The question is recorded with the mapped address reduced to plain IPv4, and SetServers
    // leaves no entry.
    EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"is 198.51.100.2", "servers"}));
}

// What the resolver library reads of the file: the first three name servers, comments and other
// keywords left out, a scope ignored, a line it cannot read skipped.
TEST(ResolvConfResolversTest, ReadsTheNameServersAsTheResolverLibraryDoes) {
    // A null `text` means that the file is not created at all, which gives the same loopback
    // answer as a file without name servers. In "scope and repeats", fe80::1%eth0 loses its scope,
    // so the second line repeats it and is dropped: two servers remain of three lines.
    const struct {
        const char* name;
        const char* text;
        std::vector<std::string> servers;
    } cases[] = {
        {"plain", "nameserver 198.51.100.2\n", {"198.51.100.2"}},
        {"comments and options",
         "# nameserver 192.0.2.1\n; nameserver 192.0.2.2\nsearch example.test\noptions ndots:2\n"
         "nameserver\t198.51.100.2  # the lab\n",
         {"198.51.100.2"}},
        {"first three only",
         "nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\nnameserver 192.0.2.4\n",
         {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
        {"scope and repeats",
         "nameserver fe80::1%eth0\nnameserver fe80::1\nnameserver 192.0.2.1\n",
         {"fe80::1", "192.0.2.1"}},
        {"unreadable lines",
         "nameserver bogus\nnameserver 0.0.0.0\nnameservers 192.0.2.9\nnameserver 192.0.2.1\n",
         {"192.0.2.1"}},
        {"no name server", "search example.test\n", {"127.0.0.1"}},
        {"no file", nullptr, {"127.0.0.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory directory;
        if (c.text != nullptr) std::ofstream(directory.Path() / "resolv.conf") << c.text;
        // The interval is left at its default, which does not matter as each row asks a fresh
        // object once.
        ResolvConfResolvers resolvers(
            {(directory.Path() / "resolv.conf").string(), (directory.Path() / "upstream").string()});
        EXPECT_EQ(Texts(resolvers.Servers()), c.servers);
    }
}

// Where the machine asks systemd-resolved's stub, resolved's upstream servers are the machine's too
// (and a change of them is taken); where it does not, resolved's file means nothing.
TEST(ResolvConfResolversTest, TheStubOfResolvedBringsItsUpstreamServers) {
    TempDirectory directory;
    const fs::path conf = directory.Path() / "resolv.conf";
    const fs::path upstream = directory.Path() / "upstream";
    WriteFile(conf, "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
    WriteFile(upstream,
              "# This is /run/systemd/resolve/resolv.conf\nnameserver 192.0.2.10\nnameserver "
              "2001:db8::10\nnameserver 192.0.2.11\nnameserver 192.0.2.12\nsearch .\n");
    ResolvConfResolvers resolvers({conf.string(), upstream.string()}, std::chrono::milliseconds(0));
    // The stub comes first, then the upstream servers in file order. All four of them are kept, so
    // the limit of three name servers does not apply to this file.
    EXPECT_EQ(Texts(resolvers.Servers()),
              (std::vector<std::string>{"127.0.0.53", "192.0.2.10", "2001:db8::10", "192.0.2.11", "192.0.2.12"}));
    // Only the upstream file changes here; the reader has to notice that although resolv.conf
    // stays the same.
    WriteFile(upstream, "nameserver 192.0.2.20\n");
    EXPECT_TRUE(resolvers.IsSystemResolver(make_address("192.0.2.20")));
    EXPECT_FALSE(resolvers.IsSystemResolver(make_address("192.0.2.10")));
    WriteFile(conf, "nameserver 198.51.100.2\n");
    EXPECT_EQ(Texts(resolvers.Servers()), std::vector<std::string>{"198.51.100.2"});
    EXPECT_FALSE(resolvers.IsSystemResolver(make_address("192.0.2.20")));
}

// The files are looked at no more than once per interval: a change shows within it, not before.
TEST(ResolvConfResolversTest, AChangeIsSeenWithinTheInterval) {
    TempDirectory directory;
    const fs::path conf = directory.Path() / "resolv.conf";
    WriteFile(conf, "nameserver 198.51.100.2\n");
    // The reader gets this clock by reference, so time passes only when the test adds to it and no
    // sleep is needed.
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    ResolvConfResolvers resolvers({conf.string(), (directory.Path() / "upstream").string()},
                                  ResolvConfResolvers::kRecheck, [&now] { return now; });
    // This first look reads the file and starts the interval that the steps below measure.
    ASSERT_TRUE(resolvers.IsSystemResolver(make_address("198.51.100.2")));
    WriteFile(conf, "nameserver 203.0.113.53\n");
    // One millisecond short of the interval: the old server must still be answered although the
    // file has already changed.
    now += ResolvConfResolvers::kRecheck - std::chrono::milliseconds(1);
    EXPECT_TRUE(resolvers.IsSystemResolver(make_address("198.51.100.2")));  // not looked at again yet
    // Now exactly one interval has passed since the first look, and that already counts as due.
    now += std::chrono::milliseconds(1);
    EXPECT_TRUE(resolvers.IsSystemResolver(make_address("203.0.113.53")));
    EXPECT_FALSE(resolvers.IsSystemResolver(make_address("198.51.100.2")));
}

}  // namespace
}  // namespace veyra::platform
