// The response-header path of the socket transports on arbitrary bytes: status line, header
// lines, message split and body framing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "util/http_us/HttpMessage.h"
#include "util/http_us/HttpResponseParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    uint16_t status = 0;
    const bool statusOk = veyra::util::http::ReadHttpStatusLine(in, status);
    auto headers = std::make_shared<veyra::util::HeaderMap>();
    veyra::util::http::ParseHttpHeaders(in, headers);
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    constexpr size_t kLimit = 4096;
    veyra::util::http::BodyDecoder decoder(*headers, statusOk ? status : 200, false, kLimit);
    std::string body;
    size_t decoded = 0;
    // Feed in two pieces so that state carried between reads is exercised.
    const size_t half = rest.size() / 2;
    if (!decoder.Feed(std::string_view(rest).substr(0, half), &body, decoded))
        (void)decoder.Feed(std::string_view(rest).substr(half), &body, decoded);
    if (body.size() > kLimit || body.size() != decoded) std::abort();

    std::string startLine, block;
    veyra::util::http::SplitHttpMessage(text, startLine, block);
    return 0;
}
