// libFuzzer target: the head of an HTTP proxy's answer to the tunnel's CONNECT request, read from
// the stream buffer the transport fills up to the blank line, as the transport reads it.
#include <boost/asio/streambuf.hpp>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>

#include "veyra_us/openvpn-comm/ProxyConnectReply.h"

using veyra::openvpn::ProxyConnectReply;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    boost::asio::streambuf buffer;
    std::ostream(&buffer).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    std::istream head(&buffer);
    const ProxyConnectReply reply = veyra::openvpn::ReadProxyConnectReply(head);
    // Only a 200 from an HTTP peer opens the tunnel.
    if (reply.outcome == ProxyConnectReply::eEstablished &&
        (reply.status != 200 || reply.version.compare(0, 5, "HTTP/") != 0))
        __builtin_trap();
    buffer.consume(buffer.size());
    return 0;
}
