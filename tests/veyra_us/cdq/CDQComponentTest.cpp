// Stream control on crafted segments: ids and synthetic endpoints, holding the first data, verdicts
// from the cache, a query and the substitute time-out, the splice SYN schedule on a fake clock,
// and sequence/ack/SACK translation of a spliced stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "FakeTicker.h"
#include "OneShotServer.h"
#include "support/TraceCapture.h"
#include "util/packet_us/PacketHeaders.h"
#include "veyra_us/cdq/CDQComponent.h"
#include "veyra_us/cdq/CdqPackets.h"

namespace veyra {
namespace {

namespace IP = util::IP;
using cdq::StreamIdConverter;

IP::IpAddr_t Addr(const char* text) { return IP::IpAddr_t(boost::asio::ip::make_address(text)); }

struct Sent {
    uint32_t command;  // 100, 101, 109, or 0 for the cloud path
    util::AutoBuffer packet;
};

// Takes both outputs of the component, so a single list keeps the order between interceptor
// commands and cloud packets. SendPacket carries no command, and its packets are stored with 0.
// The mutex guards the list in all three methods.
struct Recorder : CdqInterceptorComm, CdqConnectionManager {
    void SendCommandToInterceptor(uint32_t command, const util::AutoBuffer& payload) override {
        std::lock_guard lock(mutex);
        sent.push_back({command, payload});
    }
    void SendPacket(util::AutoBuffer& packet) override {
        std::lock_guard lock(mutex);
        sent.push_back({0, packet});
    }
    // Empties the list as it returns it, so each check sees just what was sent since the call
    // before.
    std::vector<Sent> Take() {
        std::lock_guard lock(mutex);
        return std::exchange(sent, {});
    }
    std::mutex mutex;
    std::vector<Sent> sent;
};

const char* kClient = "10.0.0.5";
const char* kServer = "203.0.113.7";
constexpr uint16_t kClientPort = 50000;
// A SYN uses up one sequence number, so the data starts one later: the client's first byte is 1001
// and the server's is 5001.
constexpr uint32_t kClientIsn = 1000;
constexpr uint32_t kServerIsn = 5000;

// The order of the steps matters: the length is set once the payload is in place, and the
// checksums come last because they cover the length and the payload.
util::AutoBuffer Raw(cdq::TcpSegmentFields fields, const std::string& payload = "") {
    util::AutoBuffer packet = cdq::BuildTcpSegment(fields);
    packet.Append(payload.data(), static_cast<uint32_t>(payload.size()));
    IP::SetLengthToBufferSize(packet);
    IP::UpdateIpHeaderChecksum(packet);
    IP::UpdateTcpChecksum(packet);
    return packet;
}

// Builds a segment between the client and port 443 of the server, and toServer decides which of
// them is the source. Option lists passed in must fill a multiple of four bytes, since the TCP
// header length counts 32-bit words.
util::AutoBuffer Segment(uint32_t seq, uint32_t ack, uint8_t flags, const std::string& payload = "",
                         bool toServer = true, std::vector<uint8_t> options = {}, uint16_t clientPort = kClientPort) {
    cdq::TcpSegmentFields fields;
    fields.source = Addr(toServer ? kClient : kServer);
    fields.sourcePort = toServer ? clientPort : 443;
    fields.destination = Addr(toServer ? kServer : kClient);
    fields.destinationPort = toServer ? 443 : clientPort;
    fields.sequence = seq;
    fields.ack = ack;
    fields.flags = flags;
    fields.options = options.empty() ? nullptr : options.data();
    fields.optionsLength = static_cast<uint32_t>(options.size());
    util::AutoBuffer packet = cdq::BuildTcpSegment(fields);
    packet.Append(payload.data(), static_cast<uint32_t>(payload.size()));
    IP::SetLengthToBufferSize(packet);
    IP::UpdateIpHeaderChecksum(packet);
    IP::UpdateTcpChecksum(packet);
    return packet;
}

// Recomputes both checksums on a copy and compares the whole packets. If the stored checksums were
// right, recomputing them changes nothing.
bool ChecksumsValid(const util::AutoBuffer& packet) {
    util::AutoBuffer copy(packet);
    IP::UpdateIpHeaderChecksum(copy);
    IP::UpdateTcpChecksum(copy);
    return std::memcmp(copy.Data(), packet.Data(), packet.Size()) == 0;
}

const std::string kRequest = "GET /x HTTP/1.1\r\nHost: a.example\r\n\r\n";

class CdqStreams : public ::testing::Test {
protected:
    // With the fake ticker and no threads, nothing in the component moves until a test drains its
    // work or polls its I/O, which makes the timing exact. Queries go to queryPort on the local
    // host, whatever server the stream belongs to.
    void Make(bool cloudFirst, uint16_t queryPort) {
        CDQComponent::Options options;
        options.viDodado = true;
        options.cloudFirst = cloudFirst;
        options.ticker = ticker;
        options.startThreads = false;
        options.queryTarget = [queryPort](const boost::asio::ip::tcp::endpoint&) {
            return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), queryPort);
        };
        component = std::make_unique<CDQComponent>(recorder, recorder, options);
    }
    void Drain() {
        while (component->RunPendingWork()) {
        }
    }
    // Runs query completions until the stream leaves the waiting state or five seconds pass.
    void AwaitVerdict() {
        // This is the real clock, because the query runs over a real socket. The fake ticker
        // stands still meanwhile, so the ten-second substitute verdict cannot come in during the
        // wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (State() == CDQComponent::eWaitForCdqResponse && std::chrono::steady_clock::now() < until) {
            component->PollIo();
            Drain();
            std::this_thread::yield();
        }
    }
    // StateOf answers -1 for an endpoint that has no stream.
    int State() { return component->StateOf(Addr(kClient), kClientPort); }
    // Handshake and first data of the client: SYN (with options), ACK, request.
    void OpenAndSendRequest(uint16_t clientPort = kClientPort) {
        auto syn = Segment(kClientIsn, 0, cdq::kTcpSyn, "", true, {2, 4, 5, 0xB4, 1, 1, 4, 2}, clientPort);
        // A true result means that the component has taken the packet, to forward, hold or drop
        // it. With false the packet stays with the caller, possibly rewritten in place.
        EXPECT_TRUE(component->CheckViDodado(syn));
        Drain();
        auto ack = Segment(kClientIsn + 1, kServerIsn + 1, cdq::kTcpAck, "", true, {}, clientPort);
        EXPECT_TRUE(component->CheckViDodado(ack));
        // The data has the same sequence number as the ACK before it, because an ACK without data
        // takes up no sequence space.
        auto data = Segment(kClientIsn + 1, kServerIsn + 1, cdq::kTcpAck | 0x08, kRequest, true, {}, clientPort);
        EXPECT_TRUE(component->CheckViDodado(data));
        Drain();
    }

    std::shared_ptr<test::FakeTicker> ticker = std::make_shared<test::FakeTicker>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    // Null until Make is called, so each test calls Make before it uses a stream.
    std::unique_ptr<CDQComponent> component;
};

TEST(CdqStreamIds, SequenceAndSyntheticEndpoints) {
    uint32_t id = 0;
    for (int i = 0; i < 0xFFFF; ++i) id = cdq::NextStreamId(id);
    EXPECT_EQ(id, 0xFFFFu);
    // 0x10000 is skipped because its low 16 bits are zero, and those bits become the port of the
    // synthetic endpoint. After 0xFEFFFF the ids start again at 1, so 0xFF is not used as the top
    // byte.
    EXPECT_EQ(cdq::NextStreamId(id), 0x10001u);
    EXPECT_EQ(cdq::NextStreamId(0xFEFFFF), 0x000001u);

    // 0x0A1F90 splits into 0x0A and 0x1F90: 10 becomes the last byte of the address and 8080 the
    // port.
    const auto endpoint = StreamIdConverter::ToEndpoint(0x0A1F90, false);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(IP::IpAddrToString(endpoint->address), "192.0.2.10");
    EXPECT_EQ(endpoint->Port(), 8080);
    EXPECT_EQ(StreamIdConverter::ToStreamId(endpoint->address, 8080), 0x0A1F90u);
    const auto mapped = StreamIdConverter::ToEndpoint(0x0A1F90, true);
    ASSERT_TRUE(mapped);
    // Both forms of the address have to lead back to the same id.
    EXPECT_EQ(StreamIdConverter::ToStreamId(mapped->address, 8080), 0x0A1F90u);
    // These are an id above 24 bits, one with the top byte 0xFF and one whose port would be 0.
    for (uint32_t bad : {0x1000000u, 0xFF0001u, 0x0A0000u})
        EXPECT_FALSE(StreamIdConverter::ToEndpoint(bad, false)) << bad;
    // The way back is just as strict: an address outside 192.0.2.x or a port of 0 gives no id.
    EXPECT_FALSE(StreamIdConverter::ToStreamId(Addr("192.0.3.1"), 80));
    EXPECT_FALSE(StreamIdConverter::ToStreamId(Addr("192.0.2.1"), 0));
}

// The address starts at offset 0, and the port takes bytes 17 and 18 in host byte order. The
// buffer is zeroed first because the test compares all 19 bytes, and any gap between address and
// port would otherwise hold stray values.
util::AutoBuffer HookPayload() {
    util::AutoBuffer payload(19);
    std::memset(payload.Data(), 0, 19);
    payload.SerializeIpAddr(0, Addr(kClient));
    const uint16_t port = kClientPort;
    std::memcpy(payload.Data() + 17, &port, sizeof port);
    return payload;
}

TEST_F(CdqStreams, GoDirectAnswerLetsTheStreamGoStraightAndIsCached) {
    test::OneShotServer server(test::OneShotServer::Mode::eAnswer,
                               "HTTP/1.1 204 No Content\r\nCache-Control: max-age=300\r\n\r\n");
    auto request = server.Request();
    Make(false, server.Port());
    test::TraceCapture traces;
    OpenAndSendRequest();
    auto sent = recorder->Take();
    ASSERT_EQ(sent.size(), 2u) << "SYN and ACK pass on the direct path, the data is held";
    EXPECT_EQ(sent[0].command, eInjectIntoOutbound);
    EXPECT_EQ(IP::GetTcpFlags(sent[0].packet), cdq::kTcpSyn);
    EXPECT_EQ(State(), CDQComponent::eWaitForCdqResponse);

    AwaitVerdict();
    // The query is the client's own request with one header line added in front of the blank line.
    EXPECT_EQ(request.get(), "GET /x HTTP/1.1\r\nHost: a.example\r\nX-Veyra-Direct: http\r\n\r\n");
    EXPECT_EQ(State(), CDQComponent::eStraight);
    sent = recorder->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, eInjectIntoOutbound);
    // The payload has exactly the length of the request, so the header line added for the query
    // does not travel with the client's segment.
    EXPECT_EQ(IP::GetTcpPayloadOffset(sent[0].packet) + kRequest.size(), sent[0].packet.Size());
    EXPECT_TRUE(ChecksumsValid(sent[0].packet));

    // A second stream to the same host and server takes the cached verdict without a query.
    const std::size_t responseTimers = traces.Count("starting CDQ response timer");
    // The next client port makes this a separate stream. There is no AwaitVerdict here: the
    // verdict has to stand as soon as the request is drained.
    OpenAndSendRequest(kClientPort + 1);
    EXPECT_EQ(traces.Count("is cached to go direct"), 1u);
    EXPECT_EQ(traces.Count("starting CDQ response timer"), responseTimers);
    EXPECT_EQ(component->StateOf(Addr(kClient), kClientPort + 1), CDQComponent::eStraight);
}

TEST_F(CdqStreams, SubstituteVerdictHookAndSynRetrySchedule) {
    test::OneShotServer server(test::OneShotServer::Mode::eHang, "");
    Make(false, server.Port());
    test::TraceCapture traces;
    OpenAndSendRequest();
    recorder->Take();
    // The response timer runs for 10000 ms. One millisecond before that the stream still waits; at
    // the limit the substitute verdict sends it to the cloud, as the server has not answered.
    ticker->AdvanceMs(9999);
    Drain();
    EXPECT_EQ(State(), CDQComponent::eWaitForCdqResponse);
    ticker->AdvanceMs(1);
    Drain();
    EXPECT_EQ(State(), CDQComponent::eWaitForInboundHook);
    auto sent = recorder->Take();
    ASSERT_EQ(sent.size(), 2u);
    // The order is fixed: first a reset that ends the direct connection to the server, then the
    // request to hook the inbound side.
    EXPECT_EQ(sent[0].command, eInjectIntoOutbound);
    EXPECT_EQ(IP::GetTcpFlags(sent[0].packet), cdq::kTcpRst);
    // The request was held back, so 1001 is still the next number the server expects. A reset with
    // a number outside its window would be ignored.
    EXPECT_EQ(IP::GetTcpSequenceNumber(sent[0].packet, true), kClientIsn + 1);
    EXPECT_TRUE(ChecksumsValid(sent[0].packet));
    // The hook names the client's address and port. The test hands the same payload back below as
    // the reply.
    EXPECT_EQ(sent[1].command, eHookInbound);
    const auto hook = HookPayload();
    ASSERT_EQ(sent[1].packet.Size(), 19u);
    EXPECT_EQ(std::memcmp(sent[1].packet.Data(), hook.Data(), 19), 0);

    component->HandleInboundHookReply(hook);
    // SYNs at 0, 125, 250, 500 and 1000 ms after the hook reply; timed out at 2000 ms.
    std::vector<int64_t> synTimes;
    // The clock moves by one millisecond a round with a drain in each, so t is the time since the
    // reply and each SYN is noted at its exact moment. Each wait doubles the time passed, from 125
    // to 250, 500, 1000 and at last 2000 ms. The limit of 2100 ends the loop if the time-out does
    // not come.
    for (int64_t t = 0; t <= 2100; ++t) {
        Drain();
        for (const auto& s : recorder->Take()) {
            EXPECT_EQ(s.command, 0u) << "the splice SYN takes the cloud path";
            EXPECT_EQ(IP::GetTcpFlags(s.packet), cdq::kTcpSyn);
            // The new connection starts from the client's old sequence number, so the client's
            // bytes keep their numbers and only the server's numbers need translating.
            EXPECT_EQ(IP::GetTcpSequenceNumber(s.packet, true), kClientIsn);
            // An IP header of 20 bytes and a TCP header of 28, which is 20 fixed bytes and the 8
            // option bytes from OpenAndSendRequest.
            EXPECT_EQ(IP::GetTcpPayloadOffset(s.packet), 20u + 28u) << "the client's SYN options ride along";
            EXPECT_TRUE(ChecksumsValid(s.packet));
            synTimes.push_back(t);
        }
        if (State() == CDQComponent::eTimedOut) {
            EXPECT_EQ(t, 2000);
            break;
        }
        ticker->AdvanceMs(1);
    }
    EXPECT_EQ(synTimes, (std::vector<int64_t>{0, 125, 250, 500, 1000}));
    EXPECT_EQ(State(), CDQComponent::eTimedOut);
    auto late = Segment(kClientIsn + 1 + kRequest.size(), kServerIsn + 1, cdq::kTcpAck, "more");
    // The packet is taken but goes nowhere: nothing reaches the recorder, and the trace line is
    // the one sign of it.
    EXPECT_TRUE(component->CheckViDodado(late));
    Drain();
    EXPECT_TRUE(recorder->Take().empty());
    EXPECT_EQ(traces.Count("Client sent packet on a timed-out OCS connection through the cloud"), 1u);
    component.reset();  // closes the query, so the hanging server ends
}

TEST_F(CdqStreams, SpliceTranslatesSequenceAckAndSack) {
    test::OneShotServer server(test::OneShotServer::Mode::eAnswer, "HTTP/1.1 204 No Content\r\n\r\n");
    auto request = server.Request();
    Make(false, server.Port());
    test::TraceCapture traces;
    OpenAndSendRequest();
    // The clock reaches the time-out before PollIo has run, so the substitute verdict comes first
    // even if the server's answer is already waiting in the socket.
    ticker->AdvanceMs(10000);
    Drain();
    ASSERT_EQ(State(), CDQComponent::eWaitForInboundHook);
    // The live answer arrives after the substitute verdict: it changes nothing.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (traces.Count("Ignoring verdict for stream 1") == 0 && std::chrono::steady_clock::now() < until) {
        component->PollIo();
        Drain();
    }
    EXPECT_EQ(traces.Count("Ignoring verdict for stream 1"), 1u);
    EXPECT_EQ(State(), CDQComponent::eWaitForInboundHook);

    component->HandleInboundHookReply(HookPayload());
    Drain();
    recorder->Take();
    const uint32_t newIsn = 0xFFFFFF00u;  // the new server's sequence space wraps
    auto synAck = Segment(newIsn, kClientIsn, cdq::kTcpSyn | cdq::kTcpAck, "", false);
    EXPECT_TRUE(component->CheckTcpSplice(synAck));
    EXPECT_EQ(State(), CDQComponent::eSpliced);
    // The distance between the old and the new numbering of the server: 5001 - 0xFFFFFF00 - 1 is
    // 5256 modulo 2^32. The new server's first byte, 0xFFFFFF01, plus 5256 gives 5001, which is
    // what the client expects next.
    const uint32_t delta = (kServerIsn + 1) - newIsn - 1;
    auto sent = recorder->Take();
    // The client finished its handshake long ago, so the component answers the SYN-ACK itself and
    // then sends the request it has held since the query.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(IP::GetTcpFlags(sent[0].packet), cdq::kTcpAck);
    EXPECT_EQ(IP::GetTcpSequenceNumber(sent[0].packet, true), kClientIsn + 1);
    EXPECT_EQ(IP::GetTcpAckNumber(sent[0].packet, true), newIsn + 1);
    EXPECT_EQ(IP::GetTcpAckNumber(sent[1].packet, true), newIsn + 1) << "the held request, translated";
    for (const auto& s : sent) {
        EXPECT_EQ(s.command, 0u);
        EXPECT_TRUE(ChecksumsValid(s.packet));
    }

    // Client to server, in place on the caller's thread: ack and SACK edges minus delta.
    const uint32_t x = kServerIsn + 101;
    // Two padding bytes and a SACK option of ten bytes: kind, length and one block of two 32-bit
    // edges. The loop appends the edges 5201 and 5301 high byte first, the order used on the wire.
    std::vector<uint8_t> sackOption = {1, 1, 5, 10};
    for (uint32_t edge : {kServerIsn + 201, kServerIsn + 301})
        for (int shift = 24; shift >= 0; shift -= 8) sackOption.push_back(static_cast<uint8_t>(edge >> shift));
    auto clientAck = Segment(kClientIsn + 1 + kRequest.size(), x, cdq::kTcpAck, "", true, sackOption);
    EXPECT_FALSE(component->CheckViDodado(clientAck));
    EXPECT_EQ(IP::GetTcpAckNumber(clientAck, true), x - delta);
    IP::SackBlocks sack;
    ASSERT_TRUE(IP::GetSack(clientAck, sack));
    ASSERT_EQ(sack.count, 1);
    // Minus 5256 the edges become 0xFFFFFFC9 and 45, so the translated block itself runs across
    // the wrap to zero.
    EXPECT_EQ(sack.blocks[0].left, kServerIsn + 201 - delta);
    EXPECT_EQ(sack.blocks[0].right, kServerIsn + 301 - delta);
    EXPECT_TRUE(ChecksumsValid(clientAck));

    // Server to client: sequence plus delta; the tunnel client delivers it.
    auto serverData = Segment(newIsn + 1, kClientIsn + 1 + kRequest.size(), cdq::kTcpAck, "reply", false);
    EXPECT_FALSE(component->CheckTcpSplice(serverData));
    EXPECT_EQ(IP::GetTcpSequenceNumber(serverData, true), kServerIsn + 1);
    EXPECT_TRUE(ChecksumsValid(serverData));

    auto duplicate = Segment(newIsn, kClientIsn, cdq::kTcpSyn | cdq::kTcpAck, "", false);
    // The repeated SYN-ACK is kept from the client, and nothing is sent for it either: the list
    // taken below holds the reset alone.
    EXPECT_TRUE(component->CheckTcpSplice(duplicate));
    EXPECT_EQ(traces.Count("Duplicate SYN-ACK on stream 1"), 1u);

    // A diverted packet from the old server is answered with a reset; a diverted reset is not.
    auto diverted = Segment(kServerIsn + 1, kClientIsn + 1, cdq::kTcpAck, "old", false);
    // The source is no longer the address of the stream's server, yet the packet must still be
    // recognised and answered.
    IP::SetSourceIp(diverted, Addr("198.51.100.1"));
    component->HandleInboundIpPacket(diverted);
    sent = recorder->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, eInjectIntoOutbound);
    EXPECT_EQ(IP::GetTcpFlags(sent[0].packet), cdq::kTcpRst);
    // The reset takes its sequence number from the acknowledgement of the diverted packet, 1001.
    // It acknowledges 5001 plus the three bytes of "old", which is 5004.
    EXPECT_EQ(IP::GetTcpSequenceNumber(sent[0].packet, true), kClientIsn + 1);
    EXPECT_EQ(IP::GetTcpAckNumber(sent[0].packet, true), kServerIsn + 1 + 3);
    auto divertedRst = Segment(kServerIsn + 1, 0, cdq::kTcpRst, "", false);
    IP::SetSourceIp(divertedRst, Addr("198.51.100.1"));
    component->HandleInboundIpPacket(divertedRst);
    // TCP does not answer a reset with a reset, as two ends could otherwise keep each other busy
    // without end.
    EXPECT_TRUE(recorder->Take().empty());
}

TEST_F(CdqStreams, SyntheticEndpointServesOnlyItsOwnSocketAndIpv6IsNotHooked) {
    test::OneShotServer server(test::OneShotServer::Mode::eHang, "");
    Make(false, server.Port());
    OpenAndSendRequest();  // data stream 1, query stream 2 at 192.0.2.0:2
    cdq::TcpSegmentFields fields;
    fields.source = Addr("10.0.0.9");
    fields.sourcePort = 40000;
    fields.destination = Addr("192.0.2.0");
    fields.destinationPort = 2;
    fields.flags = cdq::kTcpSyn;
    auto syn = Raw(fields);
    EXPECT_FALSE(component->CheckViDodado(syn));
    EXPECT_EQ(IP::IpAddrToString(IP::GetDestinationIp(syn)), kServer);
    EXPECT_EQ(IP::GetTcpDestinationPort(syn, true), 443);
    EXPECT_TRUE(ChecksumsValid(syn));
    fields.sourcePort = 40001;
    auto intruder = Raw(fields);
    EXPECT_TRUE(component->CheckViDodado(intruder)) << "another socket's packet is dropped";

    cdq::TcpSegmentFields answer;
    answer.source = Addr(kServer);
    answer.sourcePort = 443;
    answer.destination = Addr("10.0.0.9");
    answer.destinationPort = 40000;
    answer.flags = cdq::kTcpSyn | cdq::kTcpAck;
    auto synAck = Raw(answer);
    EXPECT_FALSE(component->CheckTcpSplice(synAck));
    EXPECT_EQ(IP::IpAddrToString(IP::GetSourceIp(synAck)), "192.0.2.0");
    EXPECT_EQ(IP::GetTcpSourcePort(synAck, true), 2);
    EXPECT_TRUE(ChecksumsValid(synAck));

    cdq::TcpSegmentFields v6;
    v6.source = Addr("2001:db8::5");
    v6.sourcePort = 50000;
    v6.destination = Addr("2001:db8::7");
    v6.destinationPort = 443;
    v6.flags = cdq::kTcpSyn;
    auto v6Syn = Raw(v6);
    EXPECT_FALSE(component->CheckViDodado(v6Syn));
    // Drained before the lookup, since a stream made by queued work would not show up until then.
    Drain();
    EXPECT_EQ(component->StateOf(Addr("2001:db8::5"), 50000), -1);
    component.reset();
}

TEST_F(CdqStreams, UnknownStreamsAndStartState) {
    test::OneShotServer server(test::OneShotServer::Mode::eCloseEarly, "");
    Make(false, server.Port());
    auto stray = Segment(kClientIsn + 1, kServerIsn + 1, cdq::kTcpAck);
    const util::AutoBuffer before(stray);
    // An ACK with no SYN before it belongs to no stream, so it stays with the caller and not one
    // byte may change.
    EXPECT_FALSE(component->CheckViDodado(stray));
    EXPECT_EQ(std::memcmp(before.Data(), stray.Data(), stray.Size()), 0);

    auto syn = Segment(kClientIsn, 0, cdq::kTcpSyn);
    EXPECT_TRUE(component->CheckViDodado(syn));
    Drain();
    EXPECT_EQ(State(), CDQComponent::eStart);
    auto again = Segment(kClientIsn, 0, cdq::kTcpSyn);
    EXPECT_TRUE(component->CheckViDodado(again));
    Drain();
    EXPECT_EQ(recorder->Take().size(), 2u) << "the retransmitted SYN is forwarded too";
    // No data within 10 s: the stream is forgotten.
    ticker->AdvanceMs(10000);
    Drain();
    EXPECT_EQ(State(), -1);
    // The server waits for one connection: the next stream's query is it.
    OpenAndSendRequest();
    // The fake clock does not move here, so the verdict comes from the failed query and not from
    // the time-out.
    AwaitVerdict();
    EXPECT_EQ(State(), CDQComponent::eWaitForInboundHook) << "a server closing early gives the cloud verdict";
}

}  // namespace
}  // namespace veyra

namespace veyra {
namespace {

// The id is what the trace line with "via tunnelId 4" is checked against.
struct FakeTunnel : CdqTunnel {
    uint32_t GetTunnelId() const override { return 4; }
};

TEST_F(CdqStreams, ServiceStreamReachesItsServerAndNamesItsTunnel) {
    // No server is started for this port, as the test sends no client request that would need a
    // verdict.
    Make(false, 9);
    test::TraceCapture traces;
    auto tunnel = std::make_shared<FakeTunnel>();
    // NewServiceStream fills in both values. They form the synthetic endpoint that a local socket
    // connects to in place of the server.
    IP::IpAddr_t mapped;
    uint16_t mappedPort = 0;
    ASSERT_TRUE(component->NewServiceStream(Addr(kServer), 443, tunnel, mapped, mappedPort));
    // Only the front of the address is checked, because its last byte comes from the stream id.
    EXPECT_EQ(IP::IpAddrToString(mapped).rfind("192.0.2.", 0), 0u);
    EXPECT_EQ(traces.Count("via tunnelId 4"), 1u);
    EXPECT_EQ(component->StateOf(mapped, mappedPort), CDQComponent::eInTunnel);
    EXPECT_EQ(component->GetStreamCtrl(mapped, mappedPort), tunnel);

    // The local socket's SYN to the synthetic endpoint goes to the server; its source endpoint
    // now names the tunnel too.
    cdq::TcpSegmentFields fields;
    fields.source = Addr(kClient);
    fields.sourcePort = 41000;
    fields.destination = mapped;
    fields.destinationPort = mappedPort;
    fields.sequence = 77;
    fields.flags = cdq::kTcpSyn;
    auto syn = Raw(fields);
    EXPECT_FALSE(component->CheckViDodado(syn));
    EXPECT_EQ(IP::IpAddrToString(IP::GetDestinationIp(syn)), kServer);
    EXPECT_EQ(IP::GetTcpDestinationPort(syn, true), 443);
    EXPECT_TRUE(ChecksumsValid(syn));
    EXPECT_EQ(component->GetStreamCtrl(Addr(kClient), 41000), tunnel);
    EXPECT_EQ(component->GetStreamCtrl(Addr(kClient), 41001), nullptr);

    // The stream ends after its TIME_WAIT; a tunnel that is gone is not handed out.
    component->StreamEnded(Addr(kClient), 41000, 0, 0);
    // Drops the test's own reference. The component must not hold one that keeps the tunnel alive,
    // or the lookup below would still hand it out.
    tunnel.reset();
    EXPECT_EQ(component->GetStreamCtrl(mapped, mappedPort), nullptr);
    // After 5000 ms on the fake clock the stream is forgotten, and its synthetic endpoint is as
    // unknown as one that was never given out.
    ticker->AdvanceMs(5000);
    Drain();
    EXPECT_EQ(component->StateOf(mapped, mappedPort), -1);

    // IPv6 servers get no service stream (their synthetic endpoint would never be translated).
    EXPECT_FALSE(
        component->NewServiceStream(Addr("2001:db8::7"), 443, std::make_shared<FakeTunnel>(), mapped, mappedPort));
    // Without a tunnel the stream is a query stream.
    ASSERT_TRUE(component->NewServiceStream(Addr(kServer), 80, nullptr, mapped, mappedPort));
    EXPECT_EQ(component->StateOf(mapped, mappedPort), CDQComponent::eCdq);
    // A stream without a tunnel gives the same null as an endpoint with no stream, so this call
    // alone cannot tell the two apart; StateOf can.
    EXPECT_EQ(component->GetStreamCtrl(mapped, mappedPort), nullptr);
}

}  // namespace
}  // namespace veyra
