// The whoami header from the service: Base64 of a JSON document, decoded and read as the client-
// context monitor does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/crypto_us/Encoding.h"
#include "veyra_us/openvpn-comm/in-tunnel/ClientContextDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string value(reinterpret_cast<const char*>(data), size);
    veyra::openvpn::WhoamiDocument doc;
    (void)veyra::openvpn::ReadWhoamiDocument(value, doc);
    while (!value.empty() && value.back() == '=') value.pop_back();
    std::string decoded;
    if (!veyra::util::crypto::Base64Decode(value, decoded)) (void)veyra::openvpn::ReadWhoamiDocument(decoded, doc);
    return 0;
}
