// The bridges' HTTP framing on arbitrary client and server bytes: every byte is reported exactly
// once and in order, and where the bytes are split between reads changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "veyra_us/proxy-comm_dsk/HttpStreamScanner.h"

namespace {

using veyra::proxycomm::HttpLine;
using veyra::proxycomm::HttpScanVisitor;
using veyra::proxycomm::HttpStreamScanner;
using veyra::proxycomm::PendingRequests;

class Rebuild final : public HttpScanVisitor {
public:
    explicit Rebuild(const char* base) : m_base(base) {}
    void OnStartLine(const HttpLine& line) override { Add("<", line.offset, line.length); }
    void OnHeaderLine(const HttpLine& line, std::string_view, std::string_view) override {
        Add("", line.offset, line.length);
    }
    void OnHeadEnd(const HttpLine& line) override { Add(">", line.offset, line.length); }
    void OnBytes(uint32_t offset, uint32_t length) override { Add("", offset, length); }
    std::string bytes, marked;

private:
    void Add(const char* mark, uint32_t offset, uint32_t length) {
        bytes.append(m_base + offset, length);
        marked += mark;
        marked.append(m_base + offset, length);
    }
    const char* m_base;
};

// Scans the stream in two reads split at `split`; the rest that is never taken is appended raw.
std::pair<std::string, std::string> Scan(HttpStreamScanner::Side side, const std::string& stream, size_t split,
                                         std::shared_ptr<PendingRequests> pending) {
    HttpStreamScanner scanner(side, std::move(pending));
    const std::string first = stream.substr(0, split);
    Rebuild a(first.data());
    const uint32_t taken = scanner.Scan(first.data(), static_cast<uint32_t>(first.size()), a);
    const std::string rest = first.substr(taken) + stream.substr(split);
    Rebuild b(rest.data());
    const uint32_t taken2 = scanner.Scan(rest.data(), static_cast<uint32_t>(rest.size()), b);
    return {a.bytes + b.bytes + rest.substr(taken2), a.marked + b.marked + rest.substr(taken2)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const auto side = (data[0] & 1) ? HttpStreamScanner::Side::eResponse : HttpStreamScanner::Side::eRequest;
    const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);
    const size_t split = stream.empty() ? 0 : data[1] % (stream.size() + 1);
    auto pending = [&data] {
        auto kinds = std::make_shared<PendingRequests>();
        for (int i = 0; i < 3; ++i)
            kinds->kinds.push_back(static_cast<PendingRequests::Kind>((data[0] >> (1 + 2 * i)) % 3));
        return kinds;
    };
    const auto whole = Scan(side, stream, stream.size(), pending());
    const auto parts = Scan(side, stream, split, pending());
    if (whole.first != stream || parts.first != stream) std::abort();  // every byte once, in order
    if (whole.second != parts.second) std::abort();                    // the split changes nothing
    return 0;
}
