// The customer-ID file's clear text: never crashes; a parse that succeeds hands out the texts of
// an object, and a failure never repeats the text in its reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/ConfigStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    veyra::config::CustomerIDInfo info;
    std::string problem;
    if (veyra::config::ConfigStore::ParseCustomerIdJson(text, info, problem)) {
        if (text.find('{') == std::string::npos) std::abort();
    } else if (problem.empty() || (text.size() > 8 && problem.find(text) != std::string::npos)) {
        std::abort();
    }
    return 0;
}
