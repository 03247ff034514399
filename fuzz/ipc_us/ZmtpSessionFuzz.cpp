// libFuzzer target: what a peer of the interface's reply socket sends, fed to one connection's
// protocol session in chunks of the sizes the input picks. Whatever arrives, the session keeps within
// its bounds: it holds no more than a request's worth, it asks for no more than one frame within its
// bound to be gathered, every request it hands out is within the limits, and once it has failed it
// stays failed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc_us/sci/ZmtpSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using veyra::sci::ZmtpReplySession;
    veyra::sci::ZmtpLimits limits;
    limits.maxPart = 64;
    limits.maxRequest = 256;
    limits.maxDrained = 512;
    limits.maxReady = 300;
    ZmtpReplySession session(limits);
    // The first byte picks the chunk size; the session starts after a valid greeting half the time.
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    std::string input;
    if (data[0] & 0x80) input = ZmtpReplySession::Greeting();
    input.append(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string buffered, out;
    bool failed = false;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        buffered.append(input, at, chunk);
        for (;;) {
            std::size_t consumed = 0;
            veyra::sci::ZmtpRequest request;
            const auto step = session.Feed(buffered, consumed, out, request);
            if (consumed > buffered.size()) std::abort();
            buffered.erase(0, consumed);
            if (session.Held() > 2 * limits.maxRequest) std::abort();
            // What it asks to be gathered is one frame within its bound (and its header).
            if (session.Wanted() > std::max(limits.maxReady, limits.maxPart) + 9) std::abort();
            if (step == ZmtpReplySession::Step::kFailed) {
                failed = true;
                break;
            }
            if (failed) std::abort();
            if (step == ZmtpReplySession::Step::kNeedMore) break;
            std::size_t total = 0;
            for (const auto& part : request.parts) total += part.size();
            if (request.tooBig ? !request.parts.empty() : total > limits.maxRequest) std::abort();
            if (request.envelope.empty() || !request.envelope.back().empty()) std::abort();
            ZmtpReplySession::EncodeReply(request.envelope, {std::string_view("ok")}, out);
        }
        if (failed) break;
    }
    return 0;
}
