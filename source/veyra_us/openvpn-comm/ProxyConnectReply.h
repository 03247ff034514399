#pragma once
// The status line of an HTTP proxy's answer to the tunnel's CONNECT request.

#include <istream>
#include <string>

namespace veyra::openvpn {

struct ProxyConnectReply {
    enum Outcome { eEmpty, eNotHttp, eRefused, eEstablished };
    Outcome outcome = eEmpty;
    std::string version;      // the first word, "HTTP/1.1" from a proxy
    unsigned int status = 0;  // 200 when the tunnel is established
};

// Reads the version, the status and the rest of the first line of the answer's head. Empty: no
// version or no status could be read; not HTTP: the first word does not begin with "HTTP/";
// refused: any status but 200.
ProxyConnectReply ReadProxyConnectReply(std::istream& head);

}  // namespace veyra::openvpn
