// Cloud-event payloads as the orchestrator reads them: the sign-on result with its user name and the
// driver mode byte, at every length.

#include <cstddef>
#include <cstdint>

#include "util/buffer_us/AutoBuffer.h"
#include "veyra_us/orchestrator/CloudEventPayload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const veyra::util::AutoBuffer buffer(data, static_cast<uint32_t>(size), true);
    const veyra::detail::CloudEventPayload payload(&buffer);
    volatile std::size_t sink = 0;
    if (const auto code = payload.NetworkU32(0)) sink = sink + *code;
    if (const auto mode = payload.Byte(0)) sink = sink + *mode;
    for (uint32_t offset = 0; offset <= buffer.Size() + 1; offset += 3)
        if (const auto text = payload.Text(offset)) sink = sink + text->size();
    (void)sink;
    return 0;
}
