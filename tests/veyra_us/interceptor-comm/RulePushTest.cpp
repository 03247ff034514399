// Rule and setting pushes: commands, payloads, back-off on a full queue and the failure lines.

#include <set>

#include "InterceptorCommFixture.h"
#include "kcomm/CommandPayloads.h"

namespace veyra::test {
namespace {

using Rules = InterceptorCommImpl::RuleList;

// The one error the sender retries. Tests queue it in the channel's failures list, which hands out
// one entry per attempt and lets the send succeed once it is empty.
boost::system::error_code Full() { return util::MakeErrorCode(util::eCommandQueueFull); }

// Five queued failures cover six attempts: the first rule uses up four, one try and three retries,
// and is dropped. The second uses the fifth and succeeds on the sixth attempt.
TEST_F(InterceptorCommTest, FullQueueIsRetriedThreeTimesWithBackOffThenTheRuleIsDropped) {
    const Rules rules{InterceptorCommImpl::AddIPRule(Ip("10.1.0.0"), 16, 4),
                      InterceptorCommImpl::AddIPRule(Ip("10.2.0.0"), 16, 4)};
    // The first rule meets a full queue four times, the second goes through on its second attempt.
    ASSERT_FALSE(m_comm->SendClearIPRules(4));
    // Without this the clear command just sent would stand in front of the rule pushes in the
    // lists checked below.
    m_channel->Clear();
    m_channel->failures = {Full(), Full(), Full(), Full(), Full()};
    const auto error = m_comm->SendIPRules(rules, true, false, 4);
    // The error of the dropped rule is still returned although a later rule went through, so a
    // caller learns that the list is incomplete.
    EXPECT_EQ(error, Full());
    EXPECT_EQ(m_channel->attempts, (std::vector<int>{117, 117, 117, 117, 117, 117}));
    ASSERT_EQ(m_channel->Sent().size(), 1u);
    kcomm::IpRuleRecord record;
    const util::AutoBuffer sent(m_channel->Sent()[0].payload.data(),
                                static_cast<uint32_t>(m_channel->Sent()[0].payload.size()));
    ASSERT_TRUE(kcomm::ReadIpRuleRecord(&sent, record));
    EXPECT_EQ(util::IP::IpAddrToString(record.address), "10.2.0.0");
    // Three sleeps lie between the four tries of the first rule and one before the second rule's
    // retry. A fifth would mean sleeping after the last try, when nothing is left to wait for.
    EXPECT_EQ(m_sleeps, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(5)));
    EXPECT_TRUE(Traced("SendCommand failed, queue was full, bypass rule not sent: ip 10.1.0.0, mask 16"));
    // The count covers rules that reached the channel, so it is 1 out of the 2 handed in.
    EXPECT_TRUE(Traced("1 bypass rules sent. Took 0 seconds."));
}

TEST_F(InterceptorCommTest, OtherSendFailuresAreNotRetried) {
    m_channel->failures = {util::MakeErrorCode(util::eNotInitialized)};
    const Rules rules{InterceptorCommImpl::AddIPRule(Ip("10.1.0.0"), 16, 0)};
    // An error code converts to true when it holds an error, so EXPECT_TRUE demands a failure here
    // and EXPECT_FALSE demands success in the tests below.
    EXPECT_TRUE(m_comm->SendIPRules(rules, true, false, 0));
    EXPECT_EQ(m_channel->attempts.size(), 1u);
    EXPECT_TRUE(m_sleeps.empty());
    EXPECT_TRUE(Traced("SendCommand failed: "));
}

TEST_F(InterceptorCommTest, ClearThenRulesThenConnectListForTheBypassList) {
    m_peers->connectList = {Ip("198.51.100.1"), Ip("2001:db8::1")};
    // The arguments are the rules, append, intercept mode and the action. With both flags false,
    // action 0 sends its clear command 114 and then one 113 for each of the two connect-list
    // addresses.
    EXPECT_FALSE(m_comm->SendIPRules({}, false, false, 0));
    EXPECT_EQ(m_channel->Commands(), (std::vector<int>{114, 113, 113}));
    // Connect-list entries are counted in their own trace line, so the rule count stays 0 even
    // though two add commands went out.
    EXPECT_TRUE(Traced("0 bypass rules sent. Took 0 seconds."));
    EXPECT_TRUE(Traced("198.51.100.1 from CL added to IP bypass list"));
    EXPECT_TRUE(Traced("2 IPs from connect list included in IP bypass list"));
    const auto sent = m_channel->Sent();
    // 128 is the full length of an IPv6 address, so the connect-list entry covers that one host
    // and not a network.
    EXPECT_EQ(sent[2].payload[21], 128);

    // Append never clears and never adds the connect list; intercept mode skips the connect list.
    m_channel->Clear();
    EXPECT_FALSE(m_comm->SendIPRules({InterceptorCommImpl::AddIPRule(Ip("10.0.0.0"), 8, 0)}, true, false, 0));
    EXPECT_EQ(m_channel->Commands(), (std::vector<int>{113}));
    m_channel->Clear();
    EXPECT_FALSE(m_comm->SendIPRules({}, false, true, 0));
    EXPECT_EQ(m_channel->Commands(), (std::vector<int>{114}));
    // A lookup that failed leaves the connect list out.
    m_channel->Clear();
    // The connect list still holds two addresses, so their absence shows that the error wins over
    // the data. The push itself succeeds, because a failed lookup must not hold back the clear.
    m_peers->tolkError = util::MakeErrorCode(util::eTolkCommFailed);
    EXPECT_FALSE(m_comm->SendIPRules({}, false, false, 0));
    EXPECT_EQ(m_channel->Commands(), (std::vector<int>{114}));
}

// Walks through the valid actions with their command pairs, then checks that bad actions and null
// rules are refused before anything reaches the channel.
TEST_F(InterceptorCommTest, ActionTableAndInvalidPushesReportFailure) {
    struct Case {
        int32_t action;
        int add;
        int clear;
    };
    // The pairs follow no formula: the clear command is one above the add for action 0, one below
    // it for action 5 and two above it for action 7. A new action therefore needs its own entry.
    for (const Case& c :
         {Case{0, 113, 114}, Case{4, 117, 118}, Case{5, 108, 107}, Case{6, 121, 122}, Case{7, 123, 125}}) {
        m_channel->Clear();
        // Intercept mode is on to keep connect-list entries out, which leaves exactly two
        // commands, the clear before the add. The other order would wipe the rule just pushed.
        EXPECT_FALSE(
            m_comm->SendIPRules({InterceptorCommImpl::AddIPRule(Ip("10.0.0.1"), 32, c.action)}, false, true, c.action));
        EXPECT_EQ(m_channel->Commands(), (std::vector<int>{c.clear, c.add})) << c.action;
    }
    m_channel->Clear();
    // Action 3 has no command pair. An unknown action must end in an error and must not fall back
    // to another action's command, which would clear the wrong list.
    EXPECT_EQ(m_comm->SendClearIPRules(3), util::MakeErrorCode(util::eInvalidParameter));
    EXPECT_TRUE(Traced("Rule action 3 for clearing Ip rules is invalid"));
    EXPECT_EQ(m_comm->SendIpRule(9, InterceptorCommImpl::AddIPRule(Ip("10.0.0.1"), 32, 0)),
              util::MakeErrorCode(util::eInvalidParameter));
    EXPECT_TRUE(Traced("Rule action 9 for Ip rules is invalid"));
    EXPECT_EQ(m_comm->SendIpRule(0, nullptr), util::MakeErrorCode(util::eInvalidParameter));
    EXPECT_TRUE(Traced("pData is empty for action 0"));
    // A null entry inside a list is reported like a null rule sent alone. Append is set, so no
    // clear command is due either.
    EXPECT_EQ(m_comm->SendIPRules({nullptr}, true, false, 0), util::MakeErrorCode(util::eInvalidParameter));
    EXPECT_TRUE(m_channel->Sent().empty());
    // Prefixes longer than the address are refused when the rule is built.
    EXPECT_FALSE(InterceptorCommImpl::AddIPRule(Ip("10.0.0.1"), 33, 0));
    // The limit follows the address family, 32 bits for IPv4 and 128 for IPv6, so 33 and 129 are
    // the first lengths that yield no rule.
    EXPECT_FALSE(InterceptorCommImpl::AddIPRule(Ip("::1"), 129, 0));
}

// The removed domains themselves go first (the provider forgets every address it learned for
// them), then the addresses this cache holds for them.
TEST_F(InterceptorCommTest, RemoveDomainBypassCarriesTheDomainsAndTheCachedAddresses) {
    // Nothing is cached for this domain, so the address command is left out and not sent empty.
    // The domain command still goes, since the other side may know addresses this cache lacks.
    m_comm->SendRemoveDomainBypass({"unknown.test"});
    ASSERT_EQ(m_channel->Sent().size(), 1u);
    EXPECT_EQ(m_channel->Sent()[0].command, kcomm::eForgetDomainAddresses);
    EXPECT_EQ(m_channel->Sent()[0].payload,
              std::vector<uint8_t>({'u', 'n', 'k', 'n', 'o', 'w', 'n', '.', 't', 'e', 's', 't', 0}));
    m_channel->Clear();
    m_comm->AddSnoopedAddresses("a.test", {Ip("192.0.2.1"), Ip("192.0.2.2")});
    m_comm->AddSnoopedAddresses("b.test", {Ip("198.51.100.1"), Ip("198.51.100.2"), Ip("198.51.100.3")});
    m_comm->SendRemoveDomainBypass({"a.test", "b.test"});
    ASSERT_EQ(m_channel->Sent().size(), 2u);
    EXPECT_EQ(m_channel->Sent()[0].command, kcomm::eForgetDomainAddresses);
    // Both names travel in one text joined by a comma: 13 characters plus the terminating zero
    // make 14 bytes.
    EXPECT_EQ(m_channel->Sent()[0].payload.size(), std::string("a.test,b.test").size() + 1);
    EXPECT_EQ(m_channel->Sent()[1].command, kcomm::eRemoveDomainBypass);
    // A single command carries all five addresses of the two domains together.
    EXPECT_EQ(m_channel->Sent()[1].payload.size(), 89u);
}

// The policy's domains as they stand after an application (restored learned addresses stay for
// them only), also when there are none.
TEST_F(InterceptorCommTest, KeepDomainBypassCarriesThePolicysDomains) {
    m_comm->SendKeepDomainBypass({"a.test", "b.test"});
    // An empty list must be sent too. If it were skipped, the receiver would go on keeping
    // addresses for domains the policy has dropped.
    m_comm->SendKeepDomainBypass({});
    ASSERT_EQ(m_channel->Sent().size(), 2u);
    EXPECT_EQ(m_channel->Sent()[0].command, kcomm::eKeepDomainAddresses);
    EXPECT_EQ(m_channel->Sent()[0].payload,
              std::vector<uint8_t>({'a', '.', 't', 'e', 's', 't', ',', 'b', '.', 't', 'e', 's', 't', 0}));
    EXPECT_EQ(m_channel->Sent()[1].payload, std::vector<uint8_t>({0}));
    // The vector starts with an entry so that the check below proves the reader empties its
    // output, not merely that it adds nothing.
    std::vector<std::string> domains{"x"};
    util::AutoBuffer payload(m_channel->Sent()[1].payload.data(), 1);
    ASSERT_TRUE(kcomm::ReadForgetDomainAddresses(&payload, domains));
    EXPECT_TRUE(domains.empty());
}

// A list longer than one command holds goes whole in several, in order, each within the bound and
// each but the last saying that more follows; a domain no command could hold is left out.
TEST_F(InterceptorCommTest, LongDomainListsGoWholeInSeveralCommands) {
    std::vector<std::string> domains;
    // Starting at 100000 gives every name the same 31 characters. With commas, 5000 of them make
    // 159999 characters, enough to need at least three commands.
    for (int i = 0; i < 5000; ++i) domains.push_back("domain-" + std::to_string(100000 + i) + ".long-list.example");
    std::vector<std::string> withHuge = domains;
    // A name exactly as long as the text limit is already too long. It sits among valid names, so
    // the test also shows that leaving it out loses neither neighbour.
    withHuge.insert(withHuge.begin() + 10, std::string(kcomm::kMaxForgetDomainsTextLength, 'x'));
    for (const kcomm::Command command : {kcomm::eForgetDomainAddresses, kcomm::eKeepDomainAddresses}) {
        m_channel->Clear();
        if (command == kcomm::eForgetDomainAddresses)
            m_comm->SendRemoveDomainBypass(withHuge);
        else
            m_comm->SendKeepDomainBypass(withHuge);
        const auto sent = m_channel->Sent();
        ASSERT_GE(sent.size(), 3u) << command;
        std::vector<std::string> received;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].command, command);
            // The limit counts the text alone; the extra byte is the terminating zero.
            EXPECT_LE(sent[i].payload.size(), kcomm::kMaxForgetDomainsTextLength + 1);
            util::AutoBuffer payload(sent[i].payload.data(), static_cast<uint32_t>(sent[i].payload.size()));
            std::vector<std::string> part;
            bool more = false;
            ASSERT_TRUE(kcomm::ReadForgetDomainAddresses(&payload, part, &more)) << i;
            // The receiver can tell a finished list only by this flag. Set on the last command it
            // would leave the receiver waiting, and missing on an earlier one it would cut the
            // list short.
            EXPECT_EQ(more, i + 1 < sent.size()) << i;
            received.insert(received.end(), part.begin(), part.end());
        }
        // Comparing with the list without the huge name checks order, completeness and the absence
        // of duplicates at once.
        EXPECT_EQ(received, domains) << command;
    }
}

TEST_F(InterceptorCommTest, LocalSegmentsFollowThePreferLocalNetworkSetting) {
    // The outbound-address signaler hands over the whole set of segments, in order.
    const std::set<std::string> segmentSet{"192.168.1.0/24", "not an address", "10.0.0.0/8"};
    const std::vector<std::string> segments(segmentSet.begin(), segmentSet.end());
    m_comm->Handle(segmentSet);
    EXPECT_EQ(m_channel->Commands(), (std::vector<int>{122, 121, 121}));
    EXPECT_EQ(m_peers->Calls(),
              (std::vector<std::string>{"Bypass.ClearLocalSegments", "Bypass.AddLocalSegment 10.0.0.0/8",
                                        "Bypass.AddLocalSegment 192.168.1.0/24"}));
    m_channel->Clear();
    m_peers->calls.clear();
    // With the setting off the clear still goes out, which removes segments pushed earlier, and no
    // adds follow it.
    m_config->Put("sacPreferLocalNetwork", "false");
    m_comm->SendLocalSegmentsToKern_dsk(segments);
    EXPECT_EQ(m_channel->Commands(), (std::vector<int>{122}));
    // The setting holds back only the rules for the channel. The bypass component gets its clear
    // and two adds as before.
    EXPECT_EQ(m_peers->Calls().size(), 3u);
}

TEST_F(InterceptorCommTest, SettingPushesAndEvents) {
    struct Case {
        std::string text;
        uint8_t value;
    };
    // Case does not matter, and empty text counts as off.
    for (const Case& c : {Case{"yes", 1}, Case{"TRUE", 1}, Case{"false", 0}, Case{"", 0}}) {
        m_channel->Clear();
        m_comm->SendDisableZTNA(c.text);
        ASSERT_EQ(m_channel->Sent().size(), 1u);
        EXPECT_EQ(m_channel->Sent()[0].command, kcomm::eDisableZTNA);
        EXPECT_EQ(m_channel->Sent()[0].payload, std::vector<uint8_t>{c.value}) << c.text;
    }
    m_channel->Clear();
    // An event without buffers still sends the clear command 112, so old entries do not survive an
    // empty setting. The event with two buffers below adds one 111 for each.
    m_comm->Handle(config::ForwardPortHandler::EventType{});
    EXPECT_EQ(m_channel->Commands(), (std::vector<int>{112}));
    m_channel->Clear();
    auto rule = std::make_shared<util::AutoBuffer>(6);
    m_comm->Handle(config::ForwardPortHandler::EventType{rule, rule});
    m_comm->Handle(config::CSSettingsHandler::EventType{});
    m_comm->SendBypassPorts({53, 443});
    m_comm->SendSetInterceptMode(true);
    m_comm->SendSetAuthenticated(false);
    m_comm->SendClearDomainBypass();
    m_comm->SendClearSplitDns();
    m_comm->SendSplitDns("corp.test", Ip("10.0.0.53"));
    // The two lists together name three domains, which gives the three 216 commands at the end of
    // the expected sequence.
    m_peers->alwaysTunnelList = {"a.test"};
    m_peers->bypassList = {"b.test", "c.test"};
    m_comm->SendExemptSplitDnsDomains();
    EXPECT_EQ(m_channel->Commands(),
              (std::vector<int>{112, 111, 111, 501, 106, 212, 211, 119, 206, 207, 216, 216, 216}));
    const auto sent = m_channel->Sent();
    // Numbers are big-endian: a four-byte count of 2, then two bytes per port, where 1 and 187
    // stand for 256 + 187 = 443.
    EXPECT_EQ(sent[4].payload, (std::vector<uint8_t>{0, 0, 0, 2, 0, 53, 1, 187}));
    EXPECT_EQ(sent[9].payload.size(), 17u + 10u);
}

}  // namespace
}  // namespace veyra::test
