// libFuzzer target: the stream control of the ViDodado component on one component per input, as
// the interceptor hands it segments: client segments (held first data, SYN retries, sequence
// translation), segments from the server, inbound-hook replies and stream ends, with the cloud's
// answers to the component's own direction queries served from a loopback listener, and each
// answer also through the answer reader with every combination of cached and report state. No
// threads: the input drives the component's polls and a manual clock.
//
// Input: records of a mode byte, a 16-bit big-endian length and that many bytes (fewer at the end).
// Mode bits 0-2: 0 client segment, 1 server segment, 2 hook reply, 3 the cloud's answer to the
// following queries, 4 stream end (address, port, two counters), 5 the segment through the splice
// check only. Bits 3-7: the clock moves on by that many quarter seconds before the record.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/FuzzInput.h"
#include "veyra_us/cdq/CDQComponent.h"
#include "veyra_us/cdq/CdqProtocol.h"
#include "veyra_us/cdq/DirectionCache.h"

using namespace veyra;
using veyra::util::AutoBuffer;

namespace {

class ManualTicker : public util::Ticker {
public:
    int64_t Now() override { return now; }
    int64_t now = 1'000'000'000;
};

struct NullPeers : CdqInterceptorComm, CdqConnectionManager {
    void SendCommandToInterceptor(uint32_t, const AutoBuffer& payload) override { sentBytes += payload.Size(); }
    void SendPacket(AutoBuffer& packet) override { sentBytes += packet.Size(); }
    size_t sentBytes = 0;
};

// The cloud's end of the direction queries, shared by all inputs: answers every waiting query with
// the answer and closes it.
void AnswerAll(const veyra::fuzz::LoopbackListener& listener, const std::string& answer) {
    for (;;) {
        const int client = listener.Accept();
        if (client < 0) return;
        if (!answer.empty()) (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(client);
    }
}

veyra::fuzz::LoopbackListener& Listener() {
    static veyra::fuzz::LoopbackListener listener(true);
    return listener;
}

void ReadAnswer(const std::string& answer, uint8_t variant, cdq::DirectionCache& cache) {
    cdq::CdqQueryState state;
    state.streamId = 7;
    state.serverAddress = util::IP::IpAddr_t(boost::asio::ip::address_v4(0xCB007107u));
    state.host = "a.example";
    state.tls = variant & 1;
    state.cached = variant & 2;
    state.cachedDirect = variant & 4;
    (void)cdq::HandleCdqResponse(state, answer, cache);
    (void)cdq::GetMaxAge(answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto ticker = std::make_shared<ManualTicker>();
    auto peers = std::make_shared<NullPeers>();
    CDQComponent::Options options;
    options.viDodado = true;
    options.cloudFirst = size > 0 && (data[0] & 0x80);
    options.ticker = ticker;
    options.startThreads = false;
    options.maxActiveQueries = 4;
    options.maxStreamQueue = 16;
    options.maxCacheEntries = 8;
    const uint16_t port = Listener().Port();
    options.queryTarget = [port](const boost::asio::ip::tcp::endpoint&) {
        return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port);
    };
    CDQComponent component(peers, peers, options);
    cdq::DirectionCache answerCache(ticker, 8);
    std::string answer;

    veyra::fuzz::FuzzRecords records(data, size);
    for (veyra::fuzz::FuzzRecord record; records.Next(record);) {
        const uint8_t mode = record.mode;
        const size_t length = record.size;
        const uint8_t* body = record.data;
        ticker->now += int64_t{250'000'000} * (mode >> 3);

        AutoBuffer bytes(body, static_cast<uint32_t>(length));
        switch (mode & 7) {
            case 0:
                (void)component.CheckViDodado(bytes);
                break;
            case 1:
                component.HandleInboundIpPacket(bytes);
                break;
            case 2:
                component.HandleInboundHookReply(bytes);
                break;
            case 3:
                answer.assign(reinterpret_cast<const char*>(body), length);
                ReadAnswer(answer, mode >> 3, answerCache);
                break;
            case 4:
                if (length >= 22) {
                    uint8_t v4[4];
                    std::memcpy(v4, body, 4);
                    const util::IP::IpAddr_t address(
                        boost::asio::ip::address_v4(v4[0] << 24 | v4[1] << 16 | v4[2] << 8 | v4[3]));
                    uint16_t endPort = 0;
                    uint64_t counter1 = 0, counter2 = 0;
                    std::memcpy(&endPort, body + 4, 2);
                    std::memcpy(&counter1, body + 6, 8);
                    std::memcpy(&counter2, body + 14, 8);
                    component.StreamEnded(address, endPort, counter1, counter2);
                }
                break;
            default:
                (void)component.CheckTcpSplice(bytes);
                break;
        }
        // The queries' rounds: connect, request, the answer, the verdict.
        for (int round = 0; round < 6; ++round) {
            AnswerAll(Listener(), answer);
            component.PollIo();
            bool busy = false;
            for (int work = 0; work < 64 && component.RunPendingWork(); ++work) busy = true;
            if (!busy && round >= 2) break;
        }
    }
    return 0;
}
