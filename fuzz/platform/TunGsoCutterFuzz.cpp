// libFuzzer target: what one read of the offloaded TUN device gives (a virtio-net header, then
// the packet) through the cutter of large TCP segments; the packets cut then go through the
// coalescer of the write side, and what it joins must cut back into as many packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "linux/tunnel/TunOffload.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace veyra::platform::tunoffload;
    if (size < sizeof(virtio_net_hdr)) return 0;
    virtio_net_hdr header{};
    std::memcpy(&header, data, sizeof(header));
    const std::vector<uint8_t> packet(data + sizeof(header), data + size);
    if (packet.size() > 65535) return 0;
    GsoCutter cutter;
    if (!cutter.Start(header, packet.data(), packet.size())) return 0;
    Check(cutter.Count() >= 1);
    std::vector<uint8_t> out(cutter.MaxLength() + 1);
    std::size_t cut = 0, joined = 0;
    TcpCoalescer coalescer([&](const virtio_net_hdr& written, const uint8_t* bytes, std::size_t length) {
        Check(length <= TcpCoalescer::kMaxPacket);
        GsoCutter again;
        Check(again.Start(written, bytes, length));
        joined += again.Count();
    });
    while (!cutter.Done()) {
        const std::size_t length = cutter.Next(out.data());
        Check(length <= cutter.MaxLength());
        coalescer.Add(out.data(), length);
        ++cut;
    }
    Check(cut == cutter.Count());
    coalescer.Flush();
    Check(joined == cut);
    return 0;
}
