// Whose relayed flows a tunnel's end resets, as the pool says at that moment: the tunnel in use
// resets the flows it carries (everyone's with one user at a time; with several users, a user's
// tunnel that user's and the system tunnel every other account's); a tunnel another one has
// replaced resets none.

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>

#include "ManagerFakes.h"

namespace veyra::test {
namespace {

// The users in name order (the pool keeps no order among them).
std::string Describe(const RelayedFlows& relayed) {
    std::set<std::string> sorted;
    for (const auto& user : relayed.users) sorted.insert(user ? user->GetName() : "?");
    std::string names;
    for (const auto& name : sorted) names += (names.empty() ? "" : ",") + name;
    switch (relayed.whose) {
        case RelayedFlows::Whose::nobody:
            return "nobody";
        case RelayedFlows::Whose::everyone:
            return "everyone" + (names.empty() ? "" : " " + names);
        case RelayedFlows::Whose::oneUser:
            return "only " + names;
        case RelayedFlows::Whose::allButUsers:
            return "all but " + names;
    }
    return "?";
}

class RelayedFlowsTest : public ManagerTest {
public:
    std::shared_ptr<FakeTunnel> Last() { return factory->Created(factory->created.size() - 1); }
    void ConnectOneUser() {
        settings->Set("enableUDP", "false");
        Make();
        EnterRetry();
        manager->RunMonitorPass();
        ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    }
    // The system tunnel, then bob's and carol's.
    void ConnectSeveralUsers() {
        settings->Set("multipleConcurrentUsers", "true");
        settings->Set("enableUDP", "false");
        identity->defaultUser = MakeUser(0, "non-interactive-user", false);
        identity->users["bob"] = MakeUser(2, "bob");
        identity->users["carol"] = MakeUser(3, "carol");
        loggedOn = {"bob", "carol"};
        Make();
        EnterRetry();
        manager->RunMonitorPass();
        ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected);
        ASSERT_EQ(factory->created.size(), 3u);
    }
    std::shared_ptr<FakeTunnel> UserTunnel(const std::string& name) {
        for (const auto& tunnel : factory->created)
            if (tunnel->GetUserName() == name) return tunnel;
        ADD_FAILURE() << "no tunnel of " << name;
        return factory->Created(0);
    }
};

struct RelayedCase {
    const char* name;
    // Leads the manager to the moment a tunnel ends; that tunnel.
    std::function<std::shared_ptr<FakeTunnel>(RelayedFlowsTest&)> scenario;
    std::string expected;
};

void PrintTo(const RelayedCase& c, std::ostream* out) { *out << c.name; }

class RelayedFlowsTableTest : public RelayedFlowsTest, public ::testing::WithParamInterface<RelayedCase> {};

TEST_P(RelayedFlowsTableTest, ATunnelsEndResetsTheFlowsItCarriesAlone) {
    const auto ended = GetParam().scenario(*this);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(ended);
    EXPECT_EQ(Describe(manager->RelayedFlowsOf(*ended)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RelayedFlowsTableTest,
    ::testing::Values(
        // One user at a time: the tunnel in use carries every relayed flow, in the pool (its error)
        // or just let go with nothing in its place (a network change without a route, a stop).
        RelayedCase{"OneUserTheTunnelInUseFails",
                    [](RelayedFlowsTest& t) {
                        t.ConnectOneUser();
                        return t.Last();
                    },
                    "everyone"},
        RelayedCase{"OneUserTheTunnelInUseIsLetGo",
                    [](RelayedFlowsTest& t) {
                        t.ConnectOneUser();
                        const auto closed = t.Last();
                        t.manager->CloseAllTunnels(false);
                        return closed;
                    },
                    "everyone"},
        // Closed on a network change and released once its successor is in use: the successor
        // carries the flows.
        RelayedCase{"OneUserATunnelReplacedAfterANetworkChange",
                    [](RelayedFlowsTest& t) {
                        t.ConnectOneUser();
                        const auto replaced = t.Last();
                        t.manager->CloseAllTunnels(true);
                        t.manager->RunMonitorPass();
                        EXPECT_EQ(t.manager->GetTunnelMode(), eTunnelConnected);
                        EXPECT_NE(t.Last(), replaced);
                        return replaced;
                    },
                    "nobody"},
        RelayedCase{"OneUserTheSuccessorAfterANetworkChange",
                    [](RelayedFlowsTest& t) {
                        t.ConnectOneUser();
                        t.manager->CloseAllTunnels(true);
                        t.manager->RunMonitorPass();
                        return t.Last();
                    },
                    "everyone"},
        // The console user changed: the old user's tunnel stays in the pool under that user until it
        // ends; the new console user's tunnel carries the flows.
        RelayedCase{"OneUserATunnelReplacedByAnotherConsoleUsers",
                    [](RelayedFlowsTest& t) {
                        t.ConnectOneUser();
                        const auto replaced = t.Last();
                        t.identity->defaultUser = MakeUser(2, "bob");
                        t.EnterRetry();
                        t.manager->RunMonitorPass();
                        EXPECT_EQ(t.manager->Pool().GetTunnelForUser(1).lock(), replaced);
                        EXPECT_NE(t.manager->Pool().GetSystemTunnel().lock(), replaced);
                        return replaced;
                    },
                    "nobody"},
        RelayedCase{"OneUserTheNewConsoleUsersTunnel",
                    [](RelayedFlowsTest& t) {
                        t.ConnectOneUser();
                        t.identity->defaultUser = MakeUser(2, "bob");
                        t.EnterRetry();
                        t.manager->RunMonitorPass();
                        return t.Last();
                    },
                    "everyone"},
        // Several users at once.
        RelayedCase{"SeveralUsersAUsersTunnel",
                    [](RelayedFlowsTest& t) {
                        t.ConnectSeveralUsers();
                        return t.UserTunnel("bob");
                    },
                    "only bob"},
        RelayedCase{"SeveralUsersAUsersTunnelLetGo",
                    [](RelayedFlowsTest& t) {
                        t.ConnectSeveralUsers();
                        const auto bob = t.UserTunnel("bob");
                        t.manager->Pool().RemoveTunnel(bob.get());
                        return bob;
                    },
                    "only bob"},
        RelayedCase{"SeveralUsersAUsersReplacedTunnel",
                    [](RelayedFlowsTest& t) {
                        t.ConnectSeveralUsers();
                        const auto replaced = t.UserTunnel("bob");
                        replaced->SetStatus(AgentError(util::eTimeout));
                        t.manager->CleanUpTunnelsWithErrors();
                        error_code error;
                        EXPECT_TRUE(t.manager->CreateTunnel(t.identity->users["bob"], error)) << error.message();
                        EXPECT_NE(t.manager->Pool().GetTunnelForUser(2).lock(), replaced);
                        return replaced;
                    },
                    "nobody"},
        RelayedCase{"SeveralUsersTheSystemTunnel",
                    [](RelayedFlowsTest& t) {
                        t.ConnectSeveralUsers();
                        return t.UserTunnel("non-interactive-user");
                    },
                    "all but bob,carol"},
        // Carol's tunnel has gone (its end took her flows): the system tunnel's end keeps bob's alone.
        RelayedCase{"SeveralUsersTheSystemTunnelWithOneUserLeft",
                    [](RelayedFlowsTest& t) {
                        t.ConnectSeveralUsers();
                        t.manager->Pool().RemoveTunnel(t.UserTunnel("carol").get());
                        return t.UserTunnel("non-interactive-user");
                    },
                    "all but bob"},
        RelayedCase{"SeveralUsersAReplacedSystemTunnel",
                    [](RelayedFlowsTest& t) {
                        t.ConnectSeveralUsers();
                        const auto replaced = t.UserTunnel("non-interactive-user");
                        replaced->SetStatus(AgentError(util::eTimeout));
                        t.manager->HandleTunnelError(*replaced, AgentError(util::eTimeout), true);
                        t.manager->RunMonitorPass();
                        EXPECT_EQ(t.manager->GetTunnelMode(), eTunnelConnected);
                        EXPECT_NE(t.manager->Pool().GetSystemTunnel().lock(), replaced);
                        return replaced;
                    },
                    "nobody"},
        // The last tunnel of several users: everyone's.
        RelayedCase{"SeveralUsersTheSystemTunnelAlone",
                    [](RelayedFlowsTest& t) {
                        t.ConnectSeveralUsers();
                        const auto system = t.UserTunnel("non-interactive-user");
                        t.manager->CloseAllTunnels(false);
                        return system;
                    },
                    "everyone"}),
    [](const auto& info) { return std::string(info.param.name); });

// A network change lets every tunnel go: the flows they carried are reset then, even of a tunnel
// something else still holds (here the factory), whose end comes after its successor's start and
// resets nothing of the successor's.
TEST_F(RelayedFlowsTest, TheTunnelsLetGoAtANetworkChangeResetTheirFlowsAtOnce) {
    ConnectSeveralUsers();
    recorder->Take();
    manager->CloseAllTunnels(true);
    std::vector<std::string> resets;
    for (const auto& line : recorder->Take())
        if (line.rfind("ResetRelayedFlows", 0) == 0) resets.push_back(line);
    std::sort(resets.begin(), resets.end());
    EXPECT_EQ(resets, (std::vector<std::string>{"ResetRelayedFlows Tunnel#1", "ResetRelayedFlows Tunnel#2",
                                                "ResetRelayedFlows Tunnel#3"}));
    const auto system = UserTunnel("non-interactive-user");
    manager->RunMonitorPass();
    ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    EXPECT_EQ(Describe(manager->RelayedFlowsOf(*system)), "nobody");
}

}  // namespace
}  // namespace veyra::test
