// Outbound packets of a spliced direct-first stream, translated in place on the caller's thread
// by CheckViDodado, against recomputing the TCP checksum of the same segment alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "util/packet_us/PacketHeaders.h"
#include "veyra_us/cdq/CDQComponent.h"
#include "veyra_us/cdq/CdqPackets.h"

namespace {

using namespace veyra;
namespace IP = util::IP;

// Time moves only when m_now is written, so a timeout can be made to pass without waiting.
class ManualTicker final : public util::Ticker {
public:
    int64_t Now() override { return m_now; }
    int64_t m_now = 1'000'000'000;
};

// Discards whatever the component sends on either path, so one object can stand at both ends.
struct NullPaths : CdqInterceptorComm, CdqConnectionManager {
    void SendCommandToInterceptor(uint32_t, const util::AutoBuffer&) override {}
    void SendPacket(util::AutoBuffer&) override {}
};

IP::IpAddr_t Addr(const char* text) { return IP::IpAddr_t(boost::asio::ip::make_address(text)); }

util::AutoBuffer Segment(bool toServer, uint32_t seq, uint32_t ack, uint8_t flags, uint32_t payload,
                         bool sack = false) {
    std::vector<uint8_t> options;
    // Twelve bytes, because TCP options must fill whole 32-bit words. The vector has to outlive
    // `fields`, which holds only a pointer into it.
    if (sack) options = {1, 1, 5, 10, 0, 0, 0x20, 0, 0, 0, 0x30, 0};
    cdq::TcpSegmentFields fields{Addr(toServer ? "10.0.0.5" : "203.0.113.7"),
                                 static_cast<uint16_t>(toServer ? 50000 : 443),
                                 Addr(toServer ? "203.0.113.7" : "10.0.0.5"),
                                 static_cast<uint16_t>(toServer ? 443 : 50000),
                                 seq,
                                 ack,
                                 flags,
                                 options.empty() ? nullptr : options.data(),
                                 static_cast<uint32_t>(options.size())};
    util::AutoBuffer packet = cdq::BuildTcpSegment(fields);
    std::string data(payload, 'x');
    packet.Append(data.data(), payload);
    // The length comes first, since the IP header checksum covers it; the TCP checksum needs the
    // payload already appended.
    IP::SetLengthToBufferSize(packet);
    IP::UpdateIpHeaderChecksum(packet);
    IP::UpdateTcpChecksum(packet);
    return packet;
}

// A component with one stream spliced onto the cloud path.
std::unique_ptr<CDQComponent> SplicedComponent(const std::shared_ptr<ManualTicker>& ticker) {
    // Takes the stream through its states in order: SYN, first data, expired wait, hook reply,
    // SYN-ACK. Each packet carries the numbers that follow from the one before it.
    auto paths = std::make_shared<NullPaths>();
    CDQComponent::Options options;
    options.viDodado = true;
    options.ticker = ticker;
    options.startThreads = false;
    options.queryTarget = [](const boost::asio::ip::tcp::endpoint&) {
        return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 1);
    };
    auto component = std::make_unique<CDQComponent>(paths, paths, options);
    // Runs queued work until none is left, so that each step has taken full effect before the next
    // packet arrives.
    auto drain = [&] {
        while (component->RunPendingWork()) {
        }
    };
    auto syn = Segment(true, 1000, 0, cdq::kTcpSyn, 0);
    component->CheckViDodado(syn);
    drain();
    // 100 bytes from 1001 on, so the client's next sequence number is 1101, the one the timed
    // packet carries.
    auto data = Segment(true, 1001, 5001, cdq::kTcpAck, 100);
    component->CheckViDodado(data);
    drain();
    ticker->m_now += 10'000'000'000;  // no answer: the substitute cloud verdict
    drain();
    // The address starts at byte 0 and the port fills bytes 17 and 18, in host byte order; what
    // the address does not write in between stays zero. Both must name the client end of the SYN.
    util::AutoBuffer hook(19);
    std::memset(hook.Data(), 0, 19);
    hook.SerializeIpAddr(0, Addr("10.0.0.5"));
    const uint16_t port = 50000;
    std::memcpy(hook.Data() + 17, &port, sizeof port);
    component->HandleInboundHookReply(hook);
    drain();
    // Acknowledges 1001, one past the SYN's 1000. Its own number, 90000, is far from the 5001 that
    // the client's data acknowledged.
    auto synAck = Segment(false, 90000, 1001, cdq::kTcpSyn | cdq::kTcpAck, 0);
    component->CheckTcpSplice(synAck);
    return component;
}

// The stream is set up before the loop, so only the CheckViDodado call is timed.
void BM_SplicedOutboundTranslate(benchmark::State& state) {
    auto ticker = std::make_shared<ManualTicker>();
    auto component = SplicedComponent(ticker);
    auto packet = Segment(true, 1101, 6001, cdq::kTcpAck, static_cast<uint32_t>(state.range(0)), true);
    for (auto _ : state) {
        const bool taken = component->CheckViDodado(packet);
        benchmark::DoNotOptimize(taken);
    }
    state.SetItemsProcessed(state.iterations());
    // Size() counts the headers too, so the run without payload also reports a byte rate.
    state.SetBytesProcessed(state.iterations() * packet.Size());
}

// Uses the same segment as the translate benchmark, so the two times can be compared at equal
// payload.
void BM_TcpChecksumOnly(benchmark::State& state) {
    auto packet = Segment(true, 1101, 6001, cdq::kTcpAck, static_cast<uint32_t>(state.range(0)), true);
    for (auto _ : state) {
        const bool ok = IP::UpdateTcpChecksum(packet);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * packet.Size());
}

// Payload bytes: none, where the headers are the whole cost, and 1400, close to a full Ethernet
// frame.
BENCHMARK(BM_SplicedOutboundTranslate)->Arg(0)->Arg(1400);
BENCHMARK(BM_TcpChecksumOnly)->Arg(0)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
