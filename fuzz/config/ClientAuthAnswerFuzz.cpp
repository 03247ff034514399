// libFuzzer target: a client-authentication answer as the datapod sends it after the key exchange,
// through the two readers the agent runs on it: the tunnel's own status reading (the result it acts
// on) and the client-authentication component's handling (status, info and the client settings).
// An answer is accepted up to the OOB message bound of 1 MiB before either refuses it.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "config/client-auth-data_us/ClientAuthData.h"
#include "veyra_us/openvpn-comm/SignOnResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static veyra::config::ClientAuthData component;
    const std::string body(reinterpret_cast<const char*>(data), size);
    // The tunnel hands the text up to its first NUL.
    const std::string text = body.substr(0, body.find('\0'));
    (void)veyra::openvpn::EndsWithTag(body.data(), body.size(), "</ClientAuthResponse>");
    (void)veyra::openvpn::EvaluateClientAuthResponse(text);
    std::stringstream response(text);
    (void)component.HandleClientAuthResponse(response, 7, "fuzz-user");
    (void)component.GetLastResult();
    (void)component.GetStatusInfo();
    return 0;
}
