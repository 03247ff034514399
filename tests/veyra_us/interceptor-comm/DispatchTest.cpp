// Dispatch of provider-to-core commands, the domain-bypass answer and the channel's run loop.

#include <thread>

#include "InterceptorCommFixture.h"
#include "kcomm/ChannelEnds.h"
#include "kcomm/CommandChannel.h"
#include "kcomm/CommandPayloads.h"
#include "kcomm/InterceptorCommNxt.h"

namespace veyra::test {
namespace {

// Every byte is 0x45. The size must be at least 1, because the first byte is also written on its
// own after the fill.
util::AutoBuffer Bytes(uint32_t size) {
    util::AutoBuffer buffer(size);
    std::memset(buffer.Data(), 0x45, size);
    buffer.Data()[0] = 0x45;
    return buffer;
}

TEST_F(InterceptorCommTest, NullPayloadOnlyWarns) {
    // The null check wins over the command number: 999 is a number no handler is expected for, yet
    // exactly one line is allowed and it has to be the null-buffer warning, not the
    // unknown-command one.
    for (const int command : {102, 203, 204, 999}) {
        m_sink.Clear();
        m_comm->HandleAvailableCmd(static_cast<kcomm::Command>(command), nullptr);
        ASSERT_EQ(m_sink.Lines().size(), 1u);
        EXPECT_TRUE(Traced("Trying to handle null buffer of data"));
    }
    EXPECT_TRUE(m_peers->Calls().empty());
    EXPECT_TRUE(m_channel->Sent().empty());
}

TEST_F(InterceptorCommTest, PacketSizeLimitsAndCloudProxyAddress) {
    m_config->Put("cloudProxy", "203.0.113.9");
    // The return value is dropped. The call comes before the packets so that the configured
    // address is in place when the proxy command has to pass it on.
    m_comm->GetCloudProxyAddress();
    struct Case {
        kcomm::Command command;
        uint32_t size;
        bool handedOn;
    };
    // Each limit is tested on both sides: 27 is refused and 28 handed on for eSendPacket, 39
    // refused and 40 handed on for eSendProxyPacket.
    for (const Case& c : {Case{kcomm::eSendPacket, 27, false}, Case{kcomm::eSendPacket, 28, true},
                          Case{kcomm::eSendProxyPacket, 39, false}, Case{kcomm::eSendProxyPacket, 40, true}}) {
        SCOPED_TRACE(std::to_string(c.command) + "/" + std::to_string(c.size));
        m_sink.Clear();
        m_peers->calls.clear();
        auto packet = Bytes(c.size);
        m_comm->HandleAvailableCmd(c.command, &packet);
        if (c.handedOn) {
            // FakePeers writes "-" for an address whose version is 0, so a plain packet must reach
            // the manager without a proxy although one is configured.
            const std::string proxy = c.command == kcomm::eSendProxyPacket ? "203.0.113.9" : "-";
            // The order matters: the CDQ is asked first, and the manager gets the packet only
            // because cdqTakes is false here.
            EXPECT_EQ(m_peers->Calls(),
                      (std::vector<std::string>{"CDQ.CheckViDodado " + std::to_string(c.size),
                                                "Manager.SendPacket " + std::to_string(c.size) + " " + proxy}));
        } else {
            // A packet that is too small must not even be offered to the CDQ.
            EXPECT_TRUE(m_peers->Calls().empty());
            EXPECT_TRUE(Traced("Packet too small, only " + std::to_string(c.size) + " bytes"));
        }
    }
}

TEST_F(InterceptorCommTest, MissingManagerAndPacketsTakenByTheCdq) {
    m_peers->hasManager = false;
    // Five bytes are also below the size limit, so the missing "Packet too small" line shows that
    // the manager is looked up before the size is checked.
    auto packet = Bytes(5);
    m_comm->HandleAvailableCmd(kcomm::eSendPacket, &packet);
    EXPECT_TRUE(Traced("VeyrConnectionManager doesn't exist"));
    EXPECT_FALSE(Traced("Packet too small"));

    m_peers->hasManager = true;
    m_peers->cdqTakes = true;
    auto big = Bytes(60);
    m_comm->HandleAvailableCmd(kcomm::eSendPacket, &big);
    // The recorded calls were not cleared since the start of the test, so this single entry proves
    // two things: the CDQ was never asked about the 5-byte packet, and the manager did not get the
    // 60-byte packet the CDQ took.
    EXPECT_EQ(m_peers->Calls(), std::vector<std::string>{"CDQ.CheckViDodado 60"});
    EXPECT_FALSE(Traced("PacketTrace (SNO)"));
    EXPECT_FALSE(Traced("PacketTrace (SDO)"));
}

TEST_F(InterceptorCommTest, StreamCommandsAreSilentOtherNumbersUnknown) {
    auto payload = Bytes(4);
    for (const int command : {400, 401, 402})
        m_comm->HandleAvailableCmd(static_cast<kcomm::Command>(command), &payload);
    EXPECT_TRUE(m_sink.Lines().empty());
    for (int command = 403; command <= 409; ++command) {
        m_comm->HandleAvailableCmd(static_cast<kcomm::Command>(command), &payload);
        EXPECT_TRUE(Traced("Unknown command (" + std::to_string(command) + ") on queue"));
    }
    // These two calls must be the only ones recorded in the whole test, which also shows that
    // commands 400 to 409 touched no component.
    m_comm->HandleAvailableCmd(kcomm::eHookInbound, &payload);
    m_comm->HandleAvailableCmd(kcomm::eInboundPacket, &payload);
    EXPECT_EQ(m_peers->Calls(),
              (std::vector<std::string>{"CDQ.HandleInboundHookReply 4", "CDQ.HandleInboundIpPacket 4"}));
}

// Builds a question as a 16-bit id at offset 0 followed by the name and its terminating zero byte.
// For "both.test" that is 2 + 9 + 1 = 12 bytes.
util::AutoBuffer DomainQuestion(uint16_t id, const std::string& domain) {
    util::AutoBuffer buffer(static_cast<uint32_t>(2 + domain.size() + 1));
    buffer.Set16bitField(0, id, false);
    std::memcpy(buffer.Data() + 2, domain.c_str(), domain.size() + 1);
    return buffer;
}

// Builds the expected five-byte reply: the id of the question in bytes 0 and 1, then one byte each
// for bypass, always tunnel and never resolve. It is returned as a vector so that it compares
// directly with SentCommand::payload.
std::vector<uint8_t> Answer(uint16_t id, uint8_t bypass, uint8_t always, uint8_t never) {
    util::AutoBuffer buffer(5);
    buffer.Set16bitField(0, id, false);
    buffer.Set8bitField(2, bypass);
    buffer.Set8bitField(3, always);
    buffer.Set8bitField(4, never);
    return {buffer.Data(), buffer.Data() + 5};
}

TEST_F(InterceptorCommTest, DomainBypassQuestionsAreAnswered) {
    m_peers->alwaysTunnel = {"both.test"};
    m_peers->bypassDomains = {"both.test", "direct.test"};
    m_peers->neverResolve = {"direct.test"};
    m_peers->probeDomains = {"probe.test"};
    struct Case {
        std::string domain;
        std::vector<uint8_t> answer;
    };
    // both.test is in both lists and gets bypass 0, so always-tunnel beats bypass. direct.test
    // gets bypass and never-resolve together, so those two flags do not exclude each other.
    for (const Case& c : {Case{"both.test", Answer(0x1234, 0, 1, 0)}, Case{"direct.test", Answer(0x1234, 1, 0, 1)},
                          Case{"other.test", Answer(0x1234, 0, 0, 0)},
                          // The probe host's addresses are not bypassed for every flow.
                          Case{"probe.test", Answer(0x1234, 0, 0, 0)}}) {
        m_channel->Clear();
        auto question = DomainQuestion(0x1234, c.domain);
        m_comm->HandleAvailableCmd(kcomm::eCheckDomainBypass, &question);
        // Fatal on purpose, since the next lines index element 0.
        ASSERT_EQ(m_channel->Sent().size(), 1u) << c.domain;
        EXPECT_EQ(m_channel->Sent()[0].command, kcomm::eRoutingDecision);
        EXPECT_EQ(m_channel->Sent()[0].payload, c.answer) << c.domain;
    }
    // Without the bypass component, and for questions of 2 bytes or less, the answer has false flags.
    m_peers->hasBypass = false;
    m_channel->Clear();
    // With the component present this name would get the always-tunnel flag, so the zero flags
    // expected below come from its absence.
    auto question = DomainQuestion(7, "both.test");
    m_comm->HandleAvailableCmd(kcomm::eCheckDomainBypass, &question);
    // A question with an id and no name still gets a reply carrying that id.
    util::AutoBuffer idOnly(2);
    idOnly.Set16bitField(0, 9, false);
    m_comm->HandleAvailableCmd(kcomm::eCheckDomainBypass, &idOnly);
    const auto sent = m_channel->Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, Answer(7, 0, 0, 0));
    EXPECT_EQ(sent[1].payload, Answer(9, 0, 0, 0));
}

TEST_F(InterceptorCommTest, QueueDrainHandlesEveryCommandInOrder) {
    // The callback fetches one command per call, and its error code ends the drain. Here the very
    // first call reports an empty queue.
    m_comm->HandleAvailableCommands(
        [](kcomm::Command&, util::AutoBuffer&) { return util::MakeErrorCode(util::eCommandQueueEmpty); });
    EXPECT_TRUE(Traced("Queue was empty"));
    std::vector<std::pair<kcomm::Command, uint32_t>> queue{{kcomm::eInboundPacket, 3}, {kcomm::eHookInbound, 19}};
    // Returns success twice and the empty code on the third call. Both return statements need the
    // same type for the lambda's return type to be deduced, so success is spelled out rather than
    // written as {}.
    m_comm->HandleAvailableCommands([&](kcomm::Command& command, util::AutoBuffer& payload) {
        if (queue.empty()) return util::MakeErrorCode(util::eCommandQueueEmpty);
        command = queue.front().first;
        payload = Bytes(queue.front().second);
        queue.erase(queue.begin());
        return boost::system::error_code();
    });
    EXPECT_TRUE(Traced("Service dequeue cmd = 110, eInboundPacket"));
    // The sizes 3 and 19 tie each call to its queue entry, so this checks the order and that each
    // payload went with its own command.
    EXPECT_EQ(m_peers->Calls(),
              (std::vector<std::string>{"CDQ.HandleInboundIpPacket 3", "CDQ.HandleInboundHookReply 19"}));
}

TEST_F(InterceptorCommTest, TrivialQueries) {
    EXPECT_EQ(m_comm->GetAgentType(), "veyr-agent");
    m_config->Put("agentType", "other-agent");
    // The value put after the first query is seen by the next one, so the agent type must not be
    // cached.
    EXPECT_EQ(m_comm->GetAgentType(), "other-agent");
    EXPECT_EQ(m_comm->GetPlatformType(), "PC");
    EXPECT_TRUE(m_comm->IsInterceptorActive());
    EXPECT_EQ(m_comm->GetInterceptorVersion(), "");
    EXPECT_FALSE(m_comm->LoadInterceptor());
}

TEST_F(InterceptorCommTest, InProcessChannelEndResolvesWithoutServiceStreamsAndTakesTheStartReport) {
    // Declared before the channel end, whose callback holds a reference to it, so it is destroyed
    // after that end.
    std::vector<bool> reports;
    auto end = app::InterceptorCommNxt::Create({}, {.appStartStatus = [&](bool s) { reports.push_back(s); }});
    InterceptorCommDeps deps;
    deps.channel = end;
    deps.peers = m_peers;  // its direct-or-cloud component would map every endpoint
    // Knows a single host and answers ENOENT for others. The caller must see that as eNotFound, as
    // checked below.
    deps.resolve = [](const std::string& host, bool, std::vector<util::IP::IpAddr_t>& out) {
        if (host == "svc.test") out.push_back(Ip("198.51.100.30"));
        return out.empty() ? boost::system::error_code(ENOENT, boost::system::generic_category())
                           : boost::system::error_code();
    };
    auto comm = InterceptorCommImpl::Create(std::move(deps));
    util::IP::IpAddr_t address;
    uint16_t port = 0;
    ASSERT_FALSE(comm->GetEndpointThroughTunnel(3, "svc.test", 443, address, port));
    EXPECT_EQ(util::IP::IpAddrToString(address), "198.51.100.30");
    EXPECT_EQ(port, 443);
    EXPECT_FALSE(Traced("Mapped endpoint"));
    EXPECT_EQ(comm->GetEndpointThroughTunnel(3, "nohost.test", 443, address, port),
              util::MakeErrorCode(util::eNotFound));
    comm->SetAppStartStatus(true);
    EXPECT_EQ(reports, std::vector<bool>{true});
}

TEST(InterceptorCommChannelTest, RunParksUntilStopAndCommandsReachTheProvider) {
    auto channel = kcomm::CommandChannel::Create();
    auto end = app::InterceptorCommNxt::Create(channel, {});
    InterceptorCommDeps deps;
    deps.channel = end;
    auto comm = InterceptorCommImpl::Create(deps);
    channel->SetCore(comm);
    // Starts as an error so that the final check passes only if Run() really returned success.
    boost::system::error_code result = util::MakeErrorCode(util::eNotFound);
    std::thread service([&] { result = comm->Run(); });
    while (!end->IsRunning()) std::this_thread::yield();
    // EXPECT and not ASSERT: a fatal failure would leave the test with the thread still joinable,
    // and destroying such a thread terminates the process.
    EXPECT_FALSE(comm->SendServiceDomainBypass("tolk.example.test"));
    // Run() stays parked until this call, so joining first would hang. The join in turn makes it
    // safe to read the result written by the other thread.
    comm->Stop();
    service.join();
    EXPECT_FALSE(result);
    channel->Stop();
}

}  // namespace
}  // namespace veyra::test
