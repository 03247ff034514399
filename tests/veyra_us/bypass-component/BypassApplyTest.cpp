// Applying the merged policy: the stores and the provider's commands, in their fixed order.
#include <boost/json.hpp>

#include "tests/veyra_us/bypass-component/BypassFixture.h"

namespace veyra {
namespace {

using Commands = std::vector<std::string>;

// Runs the component against the fixture's recording peers, so that each test can compare the
// exact commands of one policy. The stores are then queried directly, since parts of a policy,
// such as the tunnel domains, give no command at all.
class BypassApplyTest : public BypassFixture {
protected:
    void SetUp() override {
        BypassFixture::SetUp();
        Make();
        // Creating the component can give commands of its own. They are taken and dropped here so
        // that a test sees only those of its own document.
        m_peers->TakeCommands();
    }
    // Applies the document as the lookup service's source; the commands it gave.
    Commands Apply(const boost::json::value& document) {
        // Setting the text changes only this one source; the policy takes effect when
        // ParseBypassesJSON merges the sources. Texts set earlier for the other sources stay part
        // of the result.
        m_component->SetBypassListText(eTolkBypassList, boost::json::serialize(document));
        m_component->ParseBypassesJSON(false);
        return m_peers->TakeCommands();
    }
    static util::IP::IpAddr_t Ip(const char* text) { return boost::asio::ip::make_address(text); }
};

TEST_F(BypassApplyTest, FullInterceptionSendsEveryListInTheFixedOrder) {
    const Commands commands = Apply(boost::json::parse(R"({
        "bypassIpAddresses": ["10.0.0.0/8", "bogus", "192.0.2.1"],
        "bypassDomains": ["example.com", "Example.org"],
        "tunnelIpAddresses": ["203.0.113.0/24"],
        "markIpAddresses": ["100.64.0.0/10"],
        "splitDNS": [{"host": "corp.example", "ip": "0.0.0.0"}],
        "tunnelDomains": ["secure.example"],
        "neverResolveDomains": ["never.example"],
        "bypassPorts": [8443]
    })"));
    const Commands expected{
        "clear domain bypass",
        "flush dns",
        "rules 0 full: 10.0.0.0/8 192.0.2.1/32",
        "rules 4 full: 203.0.113.0/24",
        "tolk state 2 ZTNA configuration is not compatible with this deployment",  // no SAML here
        "disable ztna ''",
        "rules 5 full:",
        "clear split dns",
        "split dns '' 0.0.0.0",
        "split dns 'corp.example' 0.0.0.0",
        "ports: 8443",
    };
    EXPECT_EQ(commands, expected);
    EXPECT_EQ(m_config->Get("interceptMode"), "false");
    // Bypass domains match without regard to case and cover subdomains, but only at a dot:
    // "notexample.com" ends in "example.com" and still does not match.
    EXPECT_TRUE(m_component->ShouldDomainBeBypassed("www.EXAMPLE.com"));
    EXPECT_TRUE(m_component->ShouldDomainBeBypassed("captive.example.test"));
    EXPECT_FALSE(m_component->ShouldDomainBeBypassed("notexample.com"));
    EXPECT_TRUE(m_component->IsAlwaysTunnelDomain("a.secure.example"));
    EXPECT_TRUE(m_component->IsNeverResolveDomain("never.example"));
    // Unlike the bypass domains, the never-resolve list distinguishes upper and lower case.
    EXPECT_FALSE(m_component->IsNeverResolveDomain("NEVER.example"));
    EXPECT_TRUE(m_component->IsAlwaysTunnelIpAddress(Ip("203.0.113.9")));
    EXPECT_FALSE(m_component->IsAlwaysTunnelIpAddress(Ip("203.0.114.9")));
    // Three addresses were listed but only two are valid. The diagnostic line below reports 3, so
    // it counts the entries of the document and not those of the store.
    EXPECT_EQ(m_component->GetBypassIpEndpoints().size(), 2u);
    EXPECT_EQ(m_component->GetSplitDnsDomains(), std::vector<std::string>{"corp.example"});
    EXPECT_TRUE(
        DiagnosticHas("Routing Response (pre-auth) - IP bypass count: 3, Domain bypass count: 2, Executable "
                      "bypass count: 0, Split DNS count: 1, Tunnel IP count: 1, Tunnel Domain Count: 1, "
                      "NeverResolve Domain Count: 1, MarkIpAddresses count: 0, Bypass Ports Count: 1"));
}

TEST_F(BypassApplyTest, ProbeHostIsBypassedByNameButItsAddressesAreNot) {
    Apply(boost::json::parse(R"({"bypassDomains": ["example.com"]})"));
    // A flow to the probe host's name passes; a DNS answer for it does not put its addresses on the
    // bypass list that every flow consults.
    EXPECT_TRUE(m_component->ShouldDomainBeBypassed("captive.example.test"));
    EXPECT_FALSE(m_component->ShouldDomainAddressesBeBypassed("captive.example.test"));
    EXPECT_TRUE(m_component->ShouldDomainAddressesBeBypassed("www.example.com"));
    EXPECT_FALSE(m_component->ShouldDomainAddressesBeBypassed("other.test"));
}

TEST_F(BypassApplyTest, PrefixZeroCoversTheWholeFamily) {
    m_config->Set("allowSystemDNSToZTNA", "true");
    // Mark ranges are kept only when ZTNA can be used, so this is set before the policy is
    // applied. Without SAML, as in the first test, the "::/0" range would be dropped.
    m_config->samlRequired = true;
    Apply(boost::json::parse(R"({"tunnelIpAddresses": ["0.0.0.0/0"], "markIpAddresses": ["::/0"]})"));
    struct Case {
        const char* address;
        bool tunnel;
        bool mark;
    };
    for (const Case& c :
         {Case{"0.0.0.0", true, false}, Case{"198.51.100.7", true, false}, Case{"255.255.255.255", true, false},
          Case{"2001:db8::1", false, true}, Case{"::", false, true}}) {
        EXPECT_EQ(m_component->IsAlwaysTunnelIpAddress(Ip(c.address)), c.tunnel) << c.address;
        EXPECT_EQ(m_component->IsMarkIpAddress(Ip(c.address)), c.mark) << c.address;
    }
    // A full-length prefix stays one address.
    Apply(boost::json::parse(R"({"tunnelIpAddresses": ["198.51.100.7/32", "2001:db8::1"]})"));
    EXPECT_TRUE(m_component->IsAlwaysTunnelIpAddress(Ip("198.51.100.7")));
    EXPECT_FALSE(m_component->IsAlwaysTunnelIpAddress(Ip("198.51.100.8")));
    EXPECT_TRUE(m_component->IsAlwaysTunnelIpAddress(Ip("2001:db8::1")));
    EXPECT_FALSE(m_component->IsAlwaysTunnelIpAddress(Ip("2001:db8::2")));
}

TEST_F(BypassApplyTest, SelectiveInterceptionSendsTheInterceptListsAndClearsDomainBypasses) {
    // Starts in full interception with a stored domain, so that the next document really changes
    // the mode.
    Apply(boost::json::parse(R"({"bypassDomains": ["example.com"]})"));
    const Commands commands = Apply(boost::json::parse(R"({
        "interceptIpAddresses": ["198.51.100.0/24"],
        "interceptDomains": ["app.example"],
        "bypassDomains": ["example.com"]
    })"));
    // The intercept addresses go out first, as rules 7. The second clear belongs to the new domain
    // store and is sent whether or not the mode changed. Rules 0, 4 and 5 are sent empty, which
    // removes what an earlier policy may have left there.
    const Commands expected{
        "rules 7 selective: 198.51.100.0/24",
        "clear domain bypass",  // the mode changed: the provider's domain bypasses go
        "clear domain bypass",
        "flush dns",
        "rules 0 selective:",
        "rules 4 selective:",
        "disable ztna ''",
        "rules 5 selective:",
        "clear split dns",
        "split dns '' 0.0.0.0",
    };
    EXPECT_EQ(commands, expected);
    EXPECT_EQ(m_config->Get("interceptMode"), "true");
    // In selective mode this query answers from the intercept domains, so true means that the name
    // is on that list.
    EXPECT_TRUE(m_component->ShouldDomainBeBypassed("x.app.example"));
    EXPECT_FALSE(m_component->ShouldDomainBeBypassed("example.com"));  // bypassDomains are not used
    EXPECT_EQ(m_component->GetInterceptIpEndpoints().size(), 1u);

    // A present but empty intercept list still selects selective interception and empties the store.
    const Commands empty = Apply(boost::json::parse(R"({"interceptDomains": []})"));
    EXPECT_EQ(m_config->Get("interceptMode"), "true");
    EXPECT_EQ(empty.at(0), "rules 7 selective:");
    EXPECT_EQ(empty.at(1), "clear domain bypass");
    EXPECT_FALSE(m_component->ShouldDomainBeBypassed("x.app.example"));
}

TEST_F(BypassApplyTest, GlobalRangesSwitchToSelectiveInterceptionOnlyInTheirExactForms) {
    struct Case {
        const char* list;
        bool selective;
    } cases[] = {
        {R"(["0.0.0.0/0"])", true},
        {R"(["128.1.1.1/1", "10.0.0.0/8", "1.1.1.1/1"])", true},
        {R"(["0.0.0.0/1"])", false},
        {R"(["0.0.0.0/1", "128.0.0.0/1"])", false},
    };
    for (const auto& c : cases) {
        const Commands commands = Apply(boost::json::parse(std::string(R"({"bypassIpAddresses": )") + c.list + "}"));
        EXPECT_EQ(m_config->Get("interceptMode"), c.selective ? "true" : "false") << c.list;
        bool bypassRulesSent = false;
        for (const auto& line : commands)
            if (line.rfind("rules 0 ", 0) == 0) bypassRulesSent = line.find("/") != std::string::npos;
        EXPECT_TRUE(bypassRulesSent) << c.list;  // the bypass rules still go out
    }
}

TEST_F(BypassApplyTest, RemovingOneDomainSendsOnlyThatRemoval) {
    Apply(boost::json::parse(R"({"bypassDomains": ["a.example", "b.example"]})"));
    const Commands commands = Apply(boost::json::parse(R"({"bypassDomains": ["a.example"]})"));
    // With a.example still present, the provider gets only the difference. A clear would drop
    // a.example too, and it would have to be learned again.
    EXPECT_EQ(commands.at(0), "remove domain bypass: b.example");
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "clear domain bypass"), 0);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "flush dns"), 0);  // nothing new was added
    EXPECT_FALSE(m_component->ShouldDomainBeBypassed("b.example"));
}

TEST_F(BypassApplyTest, PortsAreDeduplicatedAndWithdrawnOnce) {
    // The repeated 443 and the invalid 0 are each traced and skipped, so one port of the three is
    // sent.
    const Commands first = Apply(boost::json::parse(R"({"bypassPorts": [443, 443, 0]})"));
    EXPECT_EQ(first.back(), "ports: 443");
    EXPECT_TRUE(TraceHas("Duplicate bypass port found: 443"));
    EXPECT_TRUE(TraceHas("Invalid bypass port: 0"));
    // The empty document has no ports, but some were sent before, so an empty list goes out to
    // withdraw them.
    EXPECT_EQ(Apply(boost::json::object{}).back(), "ports:");  // withdrawn once
    const Commands third = Apply(boost::json::object{});
    // With nothing left to withdraw, the last command is no longer a ports command. rfind returns
    // 0 only for a line that begins with the word.
    EXPECT_NE(third.back().rfind("ports", 0), 0u);
    EXPECT_TRUE(TraceHas("Bypass ports are not modeled"));
}

TEST_F(BypassApplyTest, SourcesMergeAndPropertiesReachTheLookupClient) {
    m_peers->connectionManager = true;
    m_config->Set("sendAllTraffic", "true");
    m_component->SetBypassListText(eStaticBypassList, R"({"bypassDomains": ["static.example"]})");
    // The unknown key "x" does not keep the domain beside it from being used.
    m_component->SetBypassListText(eAdditionalBypassList, R"({"bypassDomains": ["extra.example"], "x": 1})");
    // The value of "unparsedProperties" is a string that itself holds JSON; it is passed on as
    // that text. The executable entry with an empty path is reported and left out, so two entries
    // give a count of 1.
    const Commands commands = Apply(boost::json::parse(
        R"({"bypassDomains": ["tolk.example"], "bypassExecutables": [{"executablePath": "/opt/*/bin/tool"},
            {"executablePath": ""}], "unparsedProperties": "{\"blockUnknown\":true}"})"));
    // The sources are added together: a domain from any of the three is bypassed, whichever of
    // them was set last.
    for (const char* d : {"static.example", "extra.example", "tolk.example"})
        EXPECT_TRUE(m_component->ShouldDomainBeBypassed(d)) << d;
    EXPECT_NE(std::find(commands.begin(), commands.end(), "properties {\"blockUnknown\":true}"), commands.end());
    EXPECT_EQ(commands.back(), "send all 1");
    EXPECT_TRUE(DiagnosticHas("In bypass json, required element (executablePath) is empty"));
    EXPECT_TRUE(DiagnosticHas("Routing Response (alice) - "));
    EXPECT_TRUE(DiagnosticHas("Executable bypass count: 1,"));
}

TEST_F(BypassApplyTest, BlockNotificationHostIsAlwaysTunnelledAndResolvedByTheService) {
    // Only the host of this URL is used; the scheme, the port 443 and the path are dropped.
    m_config->Set("blockNotificationService", "wss://bns.example.net:443/notify");
    // Even a document without entries has this effect, so the host does not depend on the policy
    // listing it.
    Apply(boost::json::object{});
    EXPECT_TRUE(m_component->IsAlwaysTunnelDomain("bns.example.net"));
    const auto splitDns = m_component->GetSplitDns();
    // Stops the test when the entry is absent, before at() would throw.
    ASSERT_EQ(splitDns.count("bns.example.net"), 1u);
    EXPECT_EQ(util::IP::IpAddrToString(splitDns.at("bns.example.net")), "198.18.0.53");
}

TEST_F(BypassApplyTest, WithoutAnInterceptorCommTheStoresStillChange) {
    // The rules, the domain clear and the split DNS commands all need the interceptor comm and are
    // left out. The DNS flush does not, and the stores are filled as usual, so the queries below
    // still answer from the new policy.
    m_peers->interceptorComm = false;
    const Commands commands =
        Apply(boost::json::parse(R"({"bypassDomains": ["a.example"], "tunnelIpAddresses": ["192.0.2.0/24"]})"));
    EXPECT_EQ(commands, Commands{"flush dns"});
    EXPECT_TRUE(m_component->ShouldDomainBeBypassed("a.example"));
    EXPECT_TRUE(m_component->IsAlwaysTunnelIpAddress(Ip("192.0.2.4")));
}

}  // namespace
}  // namespace veyra
