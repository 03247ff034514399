// libFuzzer target: packets from the datapod through the receive buffer's readers (UDP and TCP
// framing), the server's key-method-2 message through the key derivation, and push replies and
// sign-on answers through their parsers. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "util/crypto_us/Cipher.h"
#include "veyra_us/openvpn-comm/PushReplyConfig.h"
#include "veyra_us/openvpn-comm/ReadBuffer.h"
#include "veyra_us/openvpn-comm/SharedKeys.h"
#include "veyra_us/openvpn-comm/SignOnResponse.h"

using namespace veyra;

namespace {
void ExerciseReadBuffer(uint16_t prefix, const uint8_t* data, size_t size) {
    static auto keys = [] {
        auto k = std::make_shared<openvpn::SharedKeys>(std::make_shared<util::AES128Cipher>());
        util::AutoBuffer server(71 + 4);
        for (uint32_t i = 0; i < server.Size(); ++i) server.Data()[i] = static_cast<uint8_t>(i);
        server.Set16bitField(69, 4, true);
        (void)k->PopulateKeys(server, 1, 2);
        return k;
    }();
    openvpn::ReadBuffer buffer(prefix, 16);
    if (buffer.Load(data, static_cast<uint32_t>(size))) return;
    uint8_t opcode = 0;
    (void)buffer.GetOpCodeByte(opcode);
    uint64_t session = 0;
    (void)buffer.GetSessionId(session);
    std::deque<uint32_t> ids;
    (void)buffer.GetAckIds(ids, session);
    uint32_t id = 0;
    (void)buffer.GetControlPacketId(id);
    util::AutoBuffer payload;
    (void)buffer.GetControlPayload(payload);
    // Past a failed HMAC check the receive path stops; the decryption is exercised anyway.
    (void)buffer.VerifyHmac(*keys);
    if (!buffer.DecryptInPlace(*keys)) {
        (void)buffer.GetDataPacketId(id);
        (void)buffer.GetDataPayload(payload);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0] % 4;
    ++data;
    --size;
    switch (selector) {
        case 0:
            ExerciseReadBuffer(0, data, size);
            break;
        case 1:
            ExerciseReadBuffer(2, data, size);
            break;
        case 2: {
            openvpn::SharedKeys keys(std::make_shared<util::AES128Cipher>());
            (void)keys.PopulateKeys(util::AutoBuffer(data, static_cast<uint32_t>(size)), 1, 2);
            break;
        }
        default: {
            const std::string text(reinterpret_cast<const char*>(data), size);
            openvpn::PushReplyConfig config;
            (void)config.Load(text);
            (void)openvpn::ReadSignOnStatus(text);
            (void)openvpn::EvaluateClientAuthResponse(text);
            (void)openvpn::EndsWithTag(text.data(), text.size(), "</UserSignedOnResponse>");
            break;
        }
    }
    return 0;
}
