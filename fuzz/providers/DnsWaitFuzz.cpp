// libFuzzer target: the provider's map of DNS answers that wait for the core's routing decision.
// One relay, router and PacketProvider per input, so that queries, held answers, decisions,
// late or repeated answers and expiries meet in any order on the same map.
//
// Input: records of a mode byte, a 16-bit big-endian length and that many bytes (fewer at the end).
// Mode bit 3 picks DNS over TCP (else UDP); bits 4-7 move the clock on by that many seconds first.
// Bits 0-2: 0 a query from the client (the first two bytes are its local port, the rest the DNS
// message); 1 an answer held without waiting (two bytes local port, one byte remote port choice,
// the answer); 2 the same answer with the caller waiting (at most the decision wait); 3 the core's
// decision for a transaction id (two bytes id, one byte of flags); 4 the core's final answer
// stream for the client (two bytes local port, the answer); 5 a hold expires (its index in the
// first byte); 6 a core command that shapes the DNS handling (first byte picks it, the rest is
// its payload); 7 the holds' count is read and the oldest hold expires.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "fuzz/FuzzInput.h"
#include "fuzz/providers/ProviderFixture.h"
#include "kcomm/Command.h"

using namespace veyra;
using IpAddr_t = util::IP::IpAddr_t;

namespace {
constexpr const char* kClient = "10.4.0.102";
constexpr const char* kServer = "10.0.0.1";
constexpr size_t kMaxHolds = 64;

IpAddr_t Ip(const char* text) { return IpAddr_t(boost::asio::ip::make_address(text)); }
uint16_t Port(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

constexpr kcomm::Command kDnsCommands[] = {
    kcomm::eSplitDns,         kcomm::eExemptSplitDns,         kcomm::eClearSplitDns,   kcomm::eRoutingDecision,
    kcomm::eSetInterceptMode, kcomm::eSetDriverOperationMode, kcomm::eAddIPBypassRule, kcomm::eServiceDomainBypass,
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ProviderFixture fixture;
    auto& provider = fixture.Provider();
    const IpAddr_t client = Ip(kClient), server = Ip(kServer);
    std::deque<std::shared_ptr<provider::DnsAnswerHold>> holds;
    size_t delivered = 0;
    const auto deliver = [&delivered](util::AutoBuffer answer, const std::optional<boost::asio::ip::address>&) {
        delivered += answer.Size() + 1;
    };

    fuzz::FuzzRecords records(data, size);
    for (fuzz::FuzzRecord record; records.Next(record);) {
        const uint8_t mode = record.mode;
        const uint8_t* body = record.data;
        const size_t length = record.size;
        const int protocol = mode & 8 ? 6 : 17;
        fixture.clock.now += int64_t{1000} * (mode >> 4);
        switch (mode & 7) {
            case 0: {
                if (length < 2) break;
                const util::AutoBuffer query(body + 2, static_cast<uint32_t>(length - 2));
                if (protocol == 6)
                    (void)fixture.adapter.SnoopDnsStream(query, server, client, Port(body));
                else
                    (void)fixture.adapter.SnoopDns(query, server, client, Port(body));
                break;
            }
            case 1:
            case 2: {
                if (length < 3) break;
                const uint16_t localPort = Port(body);
                // 0 and 1 both name the DNS port (once as "53", once as "+53" when ports came as text).
                const uint16_t remotePort = body[2] <= 1 ? 53 : body[2];
                if ((mode & 7) == 2) {
                    std::optional<boost::asio::ip::address> deNat;
                    (void)provider.HandleInboundDnsData(body + 3, length - 3, server, remotePort, client, localPort,
                                                        protocol, deNat);
                    break;
                }
                auto hold = provider.HandleInboundDnsDataAsync(body + 3, length - 3, server, remotePort, client,
                                                               localPort, protocol, deliver);
                if (!hold) break;
                if (holds.size() >= kMaxHolds) {
                    holds.front()->Expire();
                    holds.pop_front();
                }
                holds.push_back(std::move(hold));
                break;
            }
            case 3:
                if (length < 3) break;
                fixture.relay->RoutingDecision(Port(body), body[2] & 1, body[2] & 2, body[2] & 4);
                break;
            case 4:
                if (length < 2) break;
                provider.SendDNSStreamToDriver(util::AutoBuffer(body + 2, static_cast<uint32_t>(length - 2)), client,
                                               Port(body), protocol);
                break;
            case 5:
                if (length < 1 || holds.empty()) break;
                holds[body[0] % holds.size()]->Expire();
                break;
            case 6: {
                if (length < 1) break;
                const util::AutoBuffer payload(body + 1, static_cast<uint32_t>(length - 1));
                (void)fixture.relay->HandleAvailableCmd(kDnsCommands[body[0] % std::size(kDnsCommands)], &payload);
                break;
            }
            default:
                (void)provider.HeldDnsAnswerCount();
                if (!holds.empty()) {
                    holds.front()->Expire();
                    holds.pop_front();
                }
                break;
        }
    }
    // Every held answer is delivered once before the provider goes.
    for (auto& hold : holds) hold->Expire();
    return 0;
}
