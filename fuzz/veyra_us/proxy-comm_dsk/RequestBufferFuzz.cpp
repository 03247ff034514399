// The local proxy's first-request reading on arbitrary client bytes, split into reads as the
// acceptor receives them: the buffer never overruns, its answers agree with each other, a loaded
// copy keeps every byte, and the texts made from a request for logs and scripts stay inert.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/FuzzInput.h"
#include "veyra_us/proxy-comm_dsk/AcceptorState.h"
#include "veyra_us/proxy-comm_dsk/NetBuf.h"
#include "veyra_us/proxy-comm_dsk/PacFile.h"

using veyra::proxycomm::NetBuf;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckLiteral(const std::string& literal) {
    Check(literal.size() >= 2 && literal.front() == '"' && literal.back() == '"');
    for (size_t i = 1; i + 1 < literal.size(); ++i) {
        const auto c = static_cast<unsigned char>(literal[i]);
        Check(c >= 0x20 && c != 0x7F && c != '<' && c != '>');
        if (c == '\\') {
            ++i;  // the escaped character
            continue;
        }
        Check(c != '"' && c != '\'');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NetBuf buffer;
    std::string received;
    veyra::fuzz::FuzzRecords records(data, size);
    veyra::fuzz::FuzzRecord record;
    while (records.Next(record)) {
        auto [free, room] = buffer.GetFreeSpace();
        if (room == 0) break;
        const size_t n = std::min<size_t>(record.size, room);
        std::memcpy(free, record.data, n);
        received.append(reinterpret_cast<const char*>(record.data), n);
        buffer.AddLengthAndZeroTerminate(static_cast<uint32_t>(n));
        const auto [bytes, length] = buffer.GetData();
        Check(length == received.size() && length <= NetBuf::kCapacity && bytes[length] == '\0');
        const auto http = buffer.IsHttpRequest();
        Check(buffer.IsHttpRequest() == http);  // cached
        if (buffer.IsConnectRequest()) Check(http == true);
        if (buffer.IsPacRequest())
            Check(std::memcmp(bytes, "GET", 3) == 0 || std::isspace(static_cast<unsigned char>(bytes[0])));
        if (buffer.HasCompleteHeader()) {
            const auto [header, headerLength] = buffer.GetHeader();
            const auto [after, afterLength] = buffer.GetAfterHeader();
            Check(header == bytes && headerLength + afterLength == length);
            Check(std::memcmp(after, "\r\n\r\n", 4) == 0);
            const std::string masked = veyra::proxycomm::MaskCredentialHeaders(std::string_view(header, headerLength));
            Check(masked.find("\r\n\r\n") == std::string::npos);
        }
        if (record.mode & 1) break;
    }
    // A copy by Load keeps every byte, NULs included.
    NetBuf copy;
    copy.Load(received.data(), static_cast<uint32_t>(received.size()));
    Check(copy.GetData().second == received.size());
    Check(std::memcmp(copy.GetData().first, received.data(), received.size()) == 0);
    CheckLiteral(veyra::proxycomm::JsStringLiteral(received));
    return 0;
}
