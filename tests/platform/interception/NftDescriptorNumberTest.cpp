// The nftables connection and the process's descriptor numbers (needs root, in a network namespace
// made by the test). The nftables library waits for the kernel's answers with select(), which takes
// only descriptors below FD_SETSIZE; the agent carries thousands of sockets. A connection that would
// lie at or above FD_SETSIZE is refused with a reason, never used (the library would write past its
// descriptor set and the process would end), and the object opens one again once numbers are free; one
// opened while the numbers were low keeps working after they are all taken. Each case runs in a child
// process of its own, which ends with the status this test reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux/interception/NftInterceptionRules.h"
#include "support/Sanitizers.h"
#include "tests/util/netchange_us/NetnsTestSupport.h"

namespace veyra::platform {
namespace {

InterceptionSettings DescriptorTestSettings() {
    InterceptionSettings settings;
    settings.tableName = "veyra_nftfd_test";
    settings.tcpPort = 4200;
    settings.udpPort = 4201;
    settings.ipv6 = false;
    settings.rules = {{"1.0.0.0", 8, 0, 0}};
    return settings;
}

// Descriptor numbers taken (copies of /dev/null) until given back.
class TakenNumbers {
public:
    // Every free number below `below`, the soft limit raised to the hard one first.
    bool TakeBelow(int below) {
        if (!SetSoftLimit(std::nullopt)) return false;
        while (m_taken.empty() || m_taken.back() < below - 1) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) return false;
            m_taken.push_back(fd);
        }
        return true;
    }
    // Every number the soft limit, lowered to `soft`, leaves.
    bool TakeAll(rlim_t soft) {
        if (!SetSoftLimit(soft)) return false;
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
             fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
            m_taken.push_back(fd);
        return errno == EMFILE;
    }
    void GiveBack() {
        for (const int fd : m_taken) ::close(fd);
        m_taken.clear();
        (void)SetSoftLimit(std::nullopt);
    }

private:
    // nullopt: the hard limit.
    static bool SetSoftLimit(std::optional<rlim_t> soft) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
        limit.rlim_cur = soft.value_or(limit.rlim_max);
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    std::vector<int> m_taken;
};

// The child's verdict: 0, or what went wrong on stderr and 1.
int Fail(const std::string& what) {
    std::fprintf(stderr, "child: %s\n", what.c_str());
    return 1;
}

class NftDescriptorNumberTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for a network namespace and nftables";
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_max < FD_SETSIZE + 64)
            GTEST_SKIP() << "the hard descriptor limit (" << limit.rlim_max << ") leaves no numbers above FD_SETSIZE";
        m_netns = std::make_unique<test::ScopedNetns>("veyra-nftfd");
        ASSERT_TRUE(m_netns->Ok());
        ASSERT_TRUE(m_netns->Ip({"link", "set", "lo", "up"}));
    }
    // The body's exit status in a child process inside the namespace; 128 + the signal that ended it.
    int InChild(const std::function<int()>& body) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int ns = ::open(m_netns->Path().c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(Fail("cannot enter the namespace"));
            ::close(ns);
            const int code = body();
            std::fflush(nullptr);
            ::_exit(code);
        }
        if (pid < 0) return -1;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::unique_ptr<test::ScopedNetns> m_netns;
};

// The connection is first opened where no number below FD_SETSIZE is free, or none at all: the calls
// fail with EMFILE and say why, nothing is installed, and the same object works once numbers are free.
TEST_F(NftDescriptorNumberTest, AConnectionWithoutALowNumberIsRefusedAndOpenedAgainLater) {
    struct Case {
        const char* name;
        std::function<bool(TakenNumbers&)> take;
        const char* reason;  // what the diagnostic names
    };
    const Case cases[] = {
        {"the numbers below FD_SETSIZE taken", [](TakenNumbers& taken) { return taken.TakeBelow(FD_SETSIZE); },
         "FD_SETSIZE"},
        {"the descriptor limit reached", [](TakenNumbers& taken) { return taken.TakeAll(256); }, "descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (VEYRA_TEST_ADDRESS_SANITIZER && std::string(c.reason) == "descriptor") {
            // The undefined-behaviour checks open a pipe to check an object's type: with no
            // descriptor left they report every virtual call.
            std::printf("[ skipped  ] %s: the sanitizers' runtime needs descriptors of its own\n", c.name);
            continue;
        }
        const int status = InChild([&c] {
            const InterceptionSettings settings = DescriptorTestSettings();
            NftInterceptionRules rules;
            TakenNumbers taken;
            if (!c.take(taken)) return Fail("cannot take the descriptor numbers");
            std::string diagnostic;
            const auto error = rules.Apply(settings, diagnostic);
            taken.GiveBack();
            if (error.value() != EMFILE)
                return Fail("the apply gave \"" + error.message() + "\" (" + diagnostic + "), not EMFILE");
            if (diagnostic.find(c.reason) == std::string::npos)
                return Fail("the diagnostic \"" + diagnostic + "\" does not name " + c.reason);
            if (rules.InstalledFailClosed(settings) != std::nullopt) return Fail("the refused apply left a table");
            if (auto again = rules.Apply(settings, diagnostic))
                return Fail("no apply once numbers are free: " + again.message() + " " + diagnostic);
            if (rules.InstalledFailClosed(settings) != std::optional<bool>(false))
                return Fail("the fail-open table is not in force");
            if (rules.Remove(settings)) return Fail("the table could not be removed");
            return 0;
        });
        // 134: the child was aborted (SIGABRT), as the library's descriptor set overflowed.
        EXPECT_EQ(status, 0) << "the child's exit status (128 + signal when a signal ended it)";
    }
}

// The system's rules open their connection when made: made while the numbers are low, they keep
// working once every number below FD_SETSIZE is taken (as in the agent, which makes them at start-up).
TEST_F(NftDescriptorNumberTest, AConnectionOpenedWhileNumbersAreLowKeepsWorkingAfterwards) {
    const int status = InChild([] {
        const InterceptionSettings settings = DescriptorTestSettings();
        const std::shared_ptr<InterceptionRules> rules = GetInterceptionRules();
        TakenNumbers taken;
        if (!taken.TakeBelow(FD_SETSIZE)) return Fail("cannot take the descriptor numbers");
        std::string diagnostic;
        if (auto error = rules->Apply(settings, diagnostic))
            return Fail("apply: " + error.message() + " " + diagnostic);
        if (rules->Learn(settings, {{"1.2.3.4", false, 600}})) return Fail("an address could not be learned");
        const auto listing = rules->ListKernelPass(settings);
        if (!listing || listing->learned.size() != 1) return Fail("the learned address is not listed");
        if (rules->Remove(settings)) return Fail("the table could not be removed");
        if (rules->InstalledFailClosed(settings) != std::nullopt) return Fail("the table stayed");
        taken.GiveBack();
        return 0;
    });
    EXPECT_EQ(status, 0) << "the child's exit status (128 + signal when a signal ended it)";
}

}  // namespace
}  // namespace veyra::platform
