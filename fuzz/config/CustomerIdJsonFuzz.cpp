// The customer-ID file's clear text: never crashes; a parse that succeeds hands out the texts of
// an object, and a failure never repeats the text in its reason. (A short text of plain words may
// be part of a fixed reason, "tax error" of "syntax error": only a text with a character that no
// reason holds, a brace, a quote, a control or non-ASCII byte, counts as repeated.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/ConfigStore.h"

namespace {
bool MarksTheFile(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '{' || c == '}' || c == '"' || byte < 0x20 || byte >= 0x80) return true;
    }
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    veyra::config::CustomerIDInfo info;
    std::string problem;
    if (veyra::config::ConfigStore::ParseCustomerIdJson(text, info, problem)) {
        if (text.find('{') == std::string::npos) std::abort();
    } else if (problem.empty() || (text.size() > 8 && MarksTheFile(text) && problem.find(text) != std::string::npos)) {
        std::abort();
    }
    return 0;
}
