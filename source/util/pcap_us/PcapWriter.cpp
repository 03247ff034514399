#include "util/pcap_us/PcapWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "logging/TraceLog.h"

namespace veyra::util::pcap {

namespace {

constexpr uint32_t kSnapshotLength = 65535;
constexpr size_t kPseudoHeaderSize = 14;
// The largest packet whose record still fits the snapshot length.
constexpr size_t kMaxPacketSize = kSnapshotLength - kPseudoHeaderSize;

void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

int32_t StandardTimeZoneCorrection() {
    const time_t now = std::time(nullptr);
    struct tm local {};
    struct tm utc {};
    localtime_r(&now, &local);
    gmtime_r(&now, &utc);
    utc.tm_isdst = 0;  // read back as standard time, so daylight-saving time gives the standard offset
    const time_t localAgain = std::mktime(&local);
    const time_t utcAsLocal = std::mktime(&utc);
    return static_cast<int32_t>(localAgain - utcAsLocal);
}

Writer::Writer(std::string path) : m_path(std::move(path)) {
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        m_failed = true;
        VEYRA_TRACE(logging::eLogError, "Unable to open packet capture file %s: %s", m_path.c_str(),
                    std::strerror(errno));
        return;
    }
    // An existing file keeps its mode through O_TRUNC: narrow it as well.
    (void)::fchmod(m_fd, 0600);
    uint8_t header[24];
    PutLe32(header + 0, 0xA1B2C3D4u);
    PutLe16(header + 4, 2);
    PutLe16(header + 6, 4);
    PutLe32(header + 8, static_cast<uint32_t>(StandardTimeZoneCorrection()));
    PutLe32(header + 12, 0);
    PutLe32(header + 16, kSnapshotLength);
    PutLe32(header + 20, 1);  // Ethernet
    if (!WriteAll(header, sizeof header)) m_failed = true;
}

Writer::~Writer() {
    std::unique_lock lock(m_lock);
    if (m_fd >= 0) {
        if (::close(m_fd) != 0) m_failed = true;
        m_fd = -1;
    }
}

bool Writer::Good() const {
    std::shared_lock lock(m_lock);
    return m_fd >= 0 && !m_failed;
}

bool Writer::WriteAll(const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void Writer::WritePacket(std::span<const uint8_t> packet) {
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // Record lengths are 32-bit, but a record longer than the snapshot length the file header
    // announces (65,535 bytes) is one that readers refuse.
    if (packet.empty() || packet.size() > kMaxPacketSize) return;

    uint8_t record[16 + kPseudoHeaderSize];
    const uint32_t length = static_cast<uint32_t>(packet.size() + kPseudoHeaderSize);
    PutLe32(record + 0, static_cast<uint32_t>(micros / 1000000));
    PutLe32(record + 4, static_cast<uint32_t>(micros % 1000000));
    PutLe32(record + 8, length);
    PutLe32(record + 12, length);
    static constexpr uint8_t kDestination[6] = {0x52, 0x52, 0x52, 0x00, 0x01, 0x02};
    static constexpr uint8_t kSource[6] = {0x00, 0x0D, 0xD4, 0x00, 0x01, 0x02};
    std::memcpy(record + 16, kDestination, 6);
    std::memcpy(record + 22, kSource, 6);
    // The IP version decides the EtherType, so analysers decode IPv6 packets as IPv6.
    const bool ipv6 = (packet[0] >> 4) == 6;
    record[28] = ipv6 ? 0x86 : 0x08;
    record[29] = ipv6 ? 0xDD : 0x00;

    std::unique_lock lock(m_lock);
    if (m_fd < 0 || m_failed) return;
    if (!WriteAll(record, sizeof record) || !WriteAll(packet.data(), packet.size())) m_failed = true;
}

}  // namespace veyra::util::pcap
