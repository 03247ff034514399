// libFuzzer target: packets read from the packet tunnel through the provider's evaluation, on one
// provider and relay per input so that the pid attribution of SYNs, the proxy and inbound-intercept
// lookups and the expiry of queued pids carry from packet to packet.
//
// Input: records of a mode byte, a 16-bit big-endian length and that many bytes (fewer at the end).
// Mode bits 0-1: 0 a packet from the packet tunnel; 1 a flow to the IPv4 address and port of the
// first six bytes sent for the pid of the next four; 2 a SYN from the first six bytes to the next
// six passed. Bits 2-7: the clock moves on by that many seconds before the record.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/FuzzInput.h"
#include "fuzz/providers/ProviderFixture.h"
#include "providers/logic/CommandRelayOSX.h"
#include "providers/logic/PacketProvider.h"
#include "sockowner/SocketOwnerLookup.h"

using namespace veyra;
using IpAddr_t = veyra::util::IP::IpAddr_t;

namespace {

class NoOwners final : public platform::SocketOwnerLookup {
public:
    boost::system::error_code FindOwner(const platform::SocketPair&, uint32_t&) const override {
        return boost::system::error_code(ENOENT, boost::system::system_category());
    }
};

IpAddr_t V4(const uint8_t* bytes) {
    return IpAddr_t(
        boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{bytes[0], bytes[1], bytes[2], bytes[3]}));
}
uint16_t Port(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::NullProviderHooks hooks;
    NoOwners owners;
    fuzz::ManualProviderClock clock;
    provider::PacketProvider provider(provider::PacketProvider::Dependencies{
        .tunnel = &hooks, .identity = &hooks, .socketOwners = &owners, .clock = &clock});
    auto relay = std::make_shared<provider::CommandRelayOSX>();
    const uint8_t intercept[6] = {10, 0, 0, 9, 0x20, 0xFB};
    relay->AddInboundIntercept(V4(intercept), Port(intercept + 4));
    provider.SetRelay(relay);

    veyra::fuzz::FuzzRecords records(data, size);
    for (veyra::fuzz::FuzzRecord record; records.Next(record);) {
        const uint8_t mode = record.mode;
        const size_t length = record.size;
        const uint8_t* body = record.data;
        clock.now += int64_t{1000} * (mode >> 2);
        switch (mode & 3) {
            case 0:
                provider.Eval(body, length);
                break;
            case 1:
                if (length >= 10)
                    provider.AddDstPid(V4(body), Port(body + 4),
                                       static_cast<uint32_t>(body[6] << 24 | body[7] << 16 | body[8] << 8 | body[9]));
                break;
            case 2:
                if (length >= 12) provider.SendProcessInfo(V4(body + 6), Port(body + 10), V4(body), Port(body + 4));
                break;
            default:
                (void)provider.PendingPidCount();
                break;
        }
    }
    return 0;
}
