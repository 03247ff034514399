// The lookup answer parser, the masking of answers for logs, and the error and cache documents.
#include <cstddef>
#include <cstdint>
#include <string>

#include "veyra_us/tolk-comm/TolkResponseFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    veyra::TolkParseTargets targets;
    (void)veyra::ParseTolkString(text, targets, {});
    (void)veyra::MaskTolkText(text);
    try {
        (void)veyra::util::json::ErrorResponseFromString(text);
    } catch (const std::exception&) {
    }
    try {
        const auto entries = veyra::util::json::ConnectListFromString(text);
        std::string out;
        (void)veyra::util::json::ToString(entries, false, out);
    } catch (const std::exception&) {
    }
    return 0;
}
