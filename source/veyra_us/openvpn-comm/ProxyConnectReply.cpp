/*
 * Classifies a proxy's CONNECT answer by its first line, leaving the header lines after it unread
 * in the stream.
 */
#include "veyra_us/openvpn-comm/ProxyConnectReply.h"

namespace veyra::openvpn {

ProxyConnectReply ReadProxyConnectReply(std::istream& head) {
    ProxyConnectReply reply;
    head >> reply.version >> reply.status;
    std::string reason;
    std::getline(head, reason);
    // A stream that ends right after the status makes getline fail, so "HTTP/1.1 200" without a
    // line end still counts as established.
    if (!head && (reply.version.empty() || reply.status == 0)) {
        reply.outcome = ProxyConnectReply::eEmpty;
    } else if (reply.version.compare(0, 5, "HTTP/") != 0) {
        reply.outcome = ProxyConnectReply::eNotHttp;
    } else if (reply.status != 200) {
        reply.outcome = ProxyConnectReply::eRefused;
    } else {
        reply.outcome = ProxyConnectReply::eEstablished;
    }
    return reply;
}

}  // namespace veyra::openvpn
