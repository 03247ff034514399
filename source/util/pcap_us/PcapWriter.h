#pragma once
// Records the IP packets carried through the tunnel into a pcap (version 2.4) capture file with a
// pseudo Ethernet header per packet.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>

namespace veyra::util::pcap {

class Writer {
public:
    // Opens (creates or truncates) the file and writes the global header. The path comes from the
    // preferences and the agent runs as root: a symbolic link at the path is refused, and the file is
    // created readable by its owner only, since it holds traffic. A writer whose file could not be
    // opened exists but writes nothing.
    explicit Writer(std::string path);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Appends one IP packet with its record header and pseudo Ethernet header. Reports nothing.
    void WritePacket(std::span<const uint8_t> packet);
    template <typename Buffer>
    void WritePacket(const Buffer& buffer) requires requires {
        buffer.Data();
        buffer.Size();
    }
    { WritePacket(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buffer.Data()), buffer.Size())); }

    bool Good() const;
    const std::string& Path() const { return m_path; }

private:
    bool WriteAll(const uint8_t* data, size_t size);

    mutable std::shared_mutex m_lock;
    int m_fd = -1;
    bool m_failed = false;
    std::string m_path;
};

// Seconds east of UTC of the zone's standard time, as the global header stores it.
int32_t StandardTimeZoneCorrection();

}  // namespace veyra::util::pcap
