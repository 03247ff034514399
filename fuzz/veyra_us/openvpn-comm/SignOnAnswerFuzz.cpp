// libFuzzer target: a sign-on answer as the datapod sends it, through the tunnel's readers: the
// end-tag check that decides when the answer is whole, the status reading and the info attribute
// of an error answer. An answer is accepted up to the OOB message bound of 1 MiB.
#include <cstddef>
#include <cstdint>
#include <string>

#include "veyra_us/openvpn-comm/SignOnResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace veyra::openvpn;
    const std::string body(reinterpret_cast<const char*>(data), size);
    (void)EndsWithTag(body.data(), body.size(), "</UserSignedOnResponse>");
    (void)ReadSignOnStatus(body);
    (void)ReadResultAttribute(body, "UserSignedOnResponse", "info");
    (void)ReadResultAttribute(body, "UserSignedOnResponse", "status");
    return 0;
}
