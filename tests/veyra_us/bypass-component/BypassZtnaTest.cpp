// ZTNA mark addresses and split DNS.
#include <boost/json.hpp>

#include "tests/veyra_us/bypass-component/BypassFixture.h"

namespace veyra {
namespace {

using Commands = std::vector<std::string>;

class BypassZtnaTest : public BypassFixture {
protected:
    void SetUp() override {
        BypassFixture::SetUp();
        Make();
        m_peers->TakeCommands();
    }
    Commands Apply(const std::string& document) {
        m_component->SetBypassListText(eTolkBypassList, document);
        m_component->ParseBypassesJSON(false);
        return m_peers->TakeCommands();
    }
    static Commands Containing(const Commands& commands, const std::string& prefix) {
        Commands found;
        for (const auto& c : commands)
            if (c.rfind(prefix, 0) == 0) found.push_back(c);
        return found;
    }
    static util::IP::IpAddr_t Ip(const char* text) { return boost::asio::ip::make_address(text); }
    static constexpr const char* kMarks = R"({"markIpAddresses": ["100.64.0.0/10", "bad"]})";
};

TEST_F(BypassZtnaTest, MarkAddressesNeedAUsableZtnaAndTheUsersChoiceSurvives) {
    // Multiple users without system DNS to ZTNA: no marks, the message once.
    m_config->Set("multipleConcurrentUsers", "true");
    for (int i = 0; i < 3; ++i) {
        const Commands commands = Apply(kMarks);
        EXPECT_EQ(Containing(commands, "rules 5"), Commands{"rules 5 full:"});
        EXPECT_EQ(Containing(commands, "disable ztna"), Commands{"disable ztna ''"});
    }
    EXPECT_EQ(m_config->Get("disableZTNA"), "");
    EXPECT_EQ(DiagnosticCount("ZTNA configuration is incompatible with MCU - ignoring ZTNA config"), 1u);
    EXPECT_EQ(Containing(m_peers->Commands(), "tolk state").size(), 0u);  // taken already
    EXPECT_FALSE(m_component->IsMarkIpAddress(Ip("100.64.1.1")));

    // Usable: "false" is written over the empty value and the rules go out.
    m_config->Set("allowSystemDNSToZTNA", "true");
    m_config->samlRequired = true;
    const Commands usable = Apply(kMarks);
    EXPECT_EQ(Containing(usable, "rules 5"), Commands{"rules 5 full: 100.64.0.0/10"});
    EXPECT_EQ(Containing(usable, "disable ztna"), Commands{"disable ztna 'false'"});
    EXPECT_TRUE(m_component->IsMarkIpAddress(Ip("100.64.1.1")));
    EXPECT_FALSE(m_component->IsMarkIpAddress(Ip("100.128.0.1")));

    // The user's choice is kept; the mark query then answers false.
    m_config->Set("disableZTNA", "TRUE");
    const Commands disabled = Apply(kMarks);
    EXPECT_EQ(Containing(disabled, "disable ztna"), Commands{"disable ztna 'TRUE'"});
    EXPECT_EQ(m_config->Get("disableZTNA"), "TRUE");
    EXPECT_FALSE(m_component->IsMarkIpAddress(Ip("100.64.1.1")));
    EXPECT_TRUE(TraceHas("Skip ZTNA for address 100.64.1.1"));

    // No marks any more: back to not modelled.
    Apply("{}");
    EXPECT_EQ(m_config->Get("disableZTNA"), "");

    // Unusable again later: the message may appear once more.
    m_config->Set("allowSystemDNSToZTNA", "false");
    Apply(kMarks);
    EXPECT_EQ(DiagnosticCount("ZTNA configuration is incompatible with MCU - ignoring ZTNA config"), 2u);
}

// The tunnel asks for every outbound packet: with no mark address there is nothing to mark, and
// the packets leave no trace line and no setting read behind them (one of each per packet before).
TEST_F(BypassZtnaTest, WithoutMarkAddressesPacketsAreNotLookedAtFurther) {
    Apply("{}");
    const std::size_t reads = m_config->Reads("disableZTNA");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(m_component->IsMarkIpAddress(Ip("100.64.1.1")));
    EXPECT_FALSE(TraceHas("Skip ZTNA for address"));
    EXPECT_EQ(m_config->Reads("disableZTNA"), reads);

    // With marks but ZTNA turned off by the user, each packet is still told apart (and traced).
    m_config->Set("allowSystemDNSToZTNA", "true");
    m_config->samlRequired = true;
    Apply(kMarks);
    m_config->Set("disableZTNA", "true");
    EXPECT_FALSE(m_component->IsMarkIpAddress(Ip("100.64.1.1")));
    EXPECT_TRUE(TraceHas("Skip ZTNA for address 100.64.1.1"));
}

TEST_F(BypassZtnaTest, UnusableZtnaTellsTheUserThroughTheLookupClient) {
    const Commands commands = Apply(kMarks);
    EXPECT_EQ(Containing(commands, "tolk state"),
              Commands{"tolk state 2 ZTNA configuration is not compatible with this deployment"});
    EXPECT_TRUE(DiagnosticHas("ZTNA configuration requires SAML - ignoring ZTNA config"));
}

TEST_F(BypassZtnaTest, SplitDnsKeepsTheFirstOfEachDomainAndAlwaysHasADefault) {
    const Commands commands = Apply(R"({"splitDNS": [
        {"host": "_default_", "ip": "0.0.0.0"},
        {"host": "_default_", "ip": "198.18.0.53"},
        {"host": "corp.example", "ip": "198.18.0.53"},
        {"host": "corp.example", "ip": "0.0.0.0"},
        {"host": "private.example", "ip": "10.1.1.1"},
        {"host": "bad.example", "ip": "not-an-ip"},
        {"host": "", "ip": "0.0.0.0"},
        {"host": "empty.example", "ip": ""}
    ]})");
    const Commands expected{"clear split dns", "split dns '' 0.0.0.0", "split dns 'corp.example' 198.18.0.53"};
    EXPECT_EQ(Containing(commands, "split dns"), Commands(expected.begin() + 1, expected.end()));
    EXPECT_EQ(Containing(commands, "clear split dns"), Commands{"clear split dns"});
    EXPECT_TRUE(DiagnosticHas("More than one default ip address defined for SplitDNS config"));
    EXPECT_TRUE(DiagnosticHas("Duplicate entries in SplitDNS config discovered for 'corp.example'"));
    EXPECT_TRUE(DiagnosticHas("Invalid IpAddress in SplitDNS config discovered for 'bad.example': 'not-an-ip'"));
    EXPECT_TRUE(DiagnosticHas("In split dns json, required element (host) is empty"));
    EXPECT_TRUE(DiagnosticHas("In split dns json, required element (splitDnsEntry) is empty"));
    EXPECT_TRUE(TraceHas("Skip splitdns for domain private.example and ip 10.1.1.1 due to misconfiguration of ZTNA"));
    EXPECT_TRUE(DiagnosticHas("Split DNS count: 2,"));

    // With ZTNA usable a private resolver is taken; a domain whose resolver is always tunnelled
    // (and no mark address) is left out of the PAC list.
    m_config->Set("forceZTNAConfig", "true");
    Apply(R"({"splitDNS": [{"host": "private.example", "ip": "10.1.1.1"}, {"host": "tun.example", "ip": "10.9.9.9"}],
              "tunnelIpAddresses": ["10.9.9.0/24"]})");
    EXPECT_EQ(m_component->GetSplitDns().size(), 3u);  // with the default
    EXPECT_EQ(m_component->GetSplitDnsDomains(), std::vector<std::string>{"private.example"});
}

}  // namespace
}  // namespace veyra
