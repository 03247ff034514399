// Raw request and response texts captured by the local proxy, parsed into HAR records and serialised.
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/har-utils_us/HarJson.h"
#include "util/har-utils_us/HarParse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    veyra::util::har::Request request;
    if (veyra::util::har::PopulateHARRequest(text, request))
        (void)veyra::util::har::SerializeCompact(veyra::util::har::ToJson(request));
    veyra::util::har::Response response;
    if (veyra::util::har::PopulateHARResponse(text, response))
        (void)veyra::util::har::SerializeCompact(veyra::util::har::ToJson(response));
    return 0;
}
