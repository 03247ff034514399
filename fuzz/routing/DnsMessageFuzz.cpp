// libFuzzer target: DNS messages as the providers hand them to the routing engine. The first byte
// picks the framing (whole packet, UDP header, payload only over UDP or TCP) and whether the bytes
// are a request or an answer; the rest is the buffer. Answers go through a router that watches a
// matching request, so the answer walk, the hold and the rewrite of the held answer all run.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/routing/DnsMessage.h"
#include "config/routing/Router.h"
#include "fuzz/routing/RecordingDnsDelegate.h"

namespace {

using veyra::util::AutoBuffer;
using IpAddr_t = veyra::util::IP::IpAddr_t;

using NullDelegate = veyra::fuzz::RecordingDnsDelegate;

IpAddr_t Address(uint32_t value) { return IpAddr_t(boost::asio::ip::address_v4(value)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const AutoBuffer input(data + 1, static_cast<uint32_t>(size - 1));
    const uint32_t framing = mode % 4;  // 0 whole packet, 1 UDP header, 2 payload UDP, 3 payload TCP
    const uint32_t protocol = framing == 3 ? 6 : 17;
    const bool payloadOnly = framing >= 2;
    const IpAddr_t server = framing == 0 ? IpAddr_t() : Address(0x0A000035u);
    const IpAddr_t client = Address(0x0A000005u);

    uint32_t offset = 0;
    if (veyra::config::dns::ParseToDnsRecord(input, offset, framing >= 2 ? 2 : framing, protocol)) {
        veyra::config::dns::Request request;
        (void)veyra::config::dns::ParseRequest(input, offset, request);
        veyra::config::dns::Response response;
        (void)veyra::config::dns::ParseResponse(input, offset, protocol, response);
    }

    NullDelegate delegate;
    veyra::config::ManualSecondsClock clock(100);
    veyra::config::Router router(&clock);
    router.AddSplitDns([] {
        AutoBuffer payload(17 + 2);
        payload.SerializeIpAddr(0, Address(0x0A350001u));
        payload.SetData(17, ".", 2);
        return payload;
    }());
    // A request the answer can belong to: the same message with the answer bits cleared.
    AutoBuffer request = input;
    if (veyra::config::dns::ParseToDnsRecord(request, offset, framing >= 2 ? 2 : framing, protocol) &&
        request.HasRoom(offset, 12)) {
        request.Set8bitField(offset + 2, 0x01);
        request.Set16bitField(offset + 6, 0, true);
    }
    IpAddr_t requestServer = server;
    uint16_t id = 0;
    (void)router.SnoopDns(delegate, request, requestServer, payloadOnly, protocol, client, 40000, id);
    AutoBuffer answer = input;
    IpAddr_t answerServer = server;
    bool complete = true;
    (void)router.HandleDnsResponse(delegate, answer, answerServer, payloadOnly, protocol, 1, client, 40000, complete);
    router.RoutingDecision(delegate, delegate.lastId, mode & 0x10, mode & 0x20, mode & 0x40);
    return 0;
}
