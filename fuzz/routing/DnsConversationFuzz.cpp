// libFuzzer target: DNS as a conversation on one router. Requests and answers of several clients
// arrive in any order, TCP answers split across segments, routing decisions come late or for
// unknown ids, and the clock moves so that held answers and split-DNS records expire between
// messages. One router per input, so that a crash replays from its input alone.
//
// Input: records of a mode byte, a 16-bit big-endian length and that many bytes (fewer at the end).
// Mode bits 0-2: 0 request, 1 answer, 2 TCP answer cut into pieces of the first byte's size, 3 the
// routing decision for the last question (bits of the first byte: bypass, always tunnel, never
// resolve; with a second and third byte, for that id instead), 4 the clock moves on by the first
// byte in seconds, 5 a split-DNS entry (the router's payload form), 6 the truncated-answer queue of
// the client. Bits 3-4: the framing (whole packet, UDP header, payload over UDP, payload over TCP);
// bits 5-7: which of eight clients.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "config/routing/ElapsedSeconds.h"
#include "config/routing/Router.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/routing/RecordingDnsDelegate.h"

using veyra::util::AutoBuffer;
using IpAddr_t = veyra::util::IP::IpAddr_t;

namespace {

IpAddr_t Address(uint32_t value) { return IpAddr_t(boost::asio::ip::address_v4(value)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    veyra::fuzz::RecordingDnsDelegate delegate;
    veyra::config::ManualSecondsClock clock(100);
    veyra::config::Router router(&clock);
    router.AddSplitDns([] {
        AutoBuffer payload(17 + 10);
        payload.SerializeIpAddr(0, Address(0x0A350001u));
        payload.SetData(17, "corp.test", 10);
        return payload;
    }());

    veyra::fuzz::FuzzRecords records(data, size);
    for (veyra::fuzz::FuzzRecord record; records.Next(record);) {
        const uint8_t mode = record.mode;
        const size_t length = record.size;
        const uint8_t* body = record.data;

        const uint32_t framing = (mode >> 3) & 3;
        const bool payloadOnly = framing >= 2;
        const uint32_t protocol = framing == 3 ? 6 : 17;
        const IpAddr_t client = Address(0x0A000005u + ((mode >> 5) & 1));
        const uint16_t clientPort = static_cast<uint16_t>(40000 + (mode >> 6));
        IpAddr_t server = framing == 0 ? IpAddr_t() : Address(0x0A000035u);
        switch (mode & 7) {
            case 0: {
                AutoBuffer request(body, static_cast<uint32_t>(length));
                uint16_t id = 0;
                (void)router.SnoopDns(delegate, request, server, payloadOnly, protocol, client, clientPort, id);
                break;
            }
            case 1: {
                AutoBuffer answer(body, static_cast<uint32_t>(length));
                bool complete = true;
                (void)router.HandleDnsResponse(delegate, answer, server, payloadOnly, protocol, 1, client, clientPort,
                                               complete);
                break;
            }
            case 2: {
                if (length < 1) break;
                const size_t piece = std::max<size_t>(1, body[0]);
                for (size_t offset = 1; offset < length; offset += piece) {
                    AutoBuffer segment(body + offset, static_cast<uint32_t>(std::min(piece, length - offset)));
                    IpAddr_t segmentServer = Address(0x0A000035u);
                    bool complete = true;
                    (void)router.HandleDnsResponse(delegate, segment, segmentServer, true, 6, 1, client, clientPort,
                                                   complete);
                }
                break;
            }
            case 3: {
                const uint8_t bits = length > 0 ? body[0] : 0;
                const uint16_t id = length >= 3 ? static_cast<uint16_t>(body[1] << 8 | body[2]) : delegate.lastId;
                router.RoutingDecision(delegate, id, bits & 1, bits & 2, bits & 4);
                break;
            }
            case 4:
                clock.Advance(length > 0 ? body[0] : 1);
                break;
            case 5:
                router.AddSplitDns(AutoBuffer(body, static_cast<uint32_t>(length)));
                break;
            default:
                (void)router.DequeueTruncatedBitQ(client);
                (void)router.TruncatedQueueSize();
                break;
        }
    }
    return 0;
}
