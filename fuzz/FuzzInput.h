#pragma once
// Helpers of the stateful fuzz targets: an input read as a series of records, and a loopback
// listener that plays the far end of a connection the code under test makes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace veyra::fuzz {

// One record: a mode byte, a 16-bit big-endian length and that many bytes (fewer at the end).
struct FuzzRecord {
    uint8_t mode = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

class FuzzRecords {
public:
    FuzzRecords(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    // The next record; false once fewer than its three header bytes are left.
    bool Next(FuzzRecord& record) {
        if (m_size < 3) return false;
        record.mode = m_data[0];
        record.size = std::min<size_t>(m_size - 3, (size_t{m_data[1]} << 8) | m_data[2]);
        record.data = m_data + 3;
        m_data += 3 + record.size;
        m_size -= 3 + record.size;
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
};

// A TCP listener on 127.0.0.1 at a port of the kernel's choice, for the whole fuzzing process.
class LoopbackListener {
public:
    explicit LoopbackListener(bool nonBlocking) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 64) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            __builtin_trap();
        m_port = ntohs(address.sin_port);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int Fd() const { return m_fd; }
    uint16_t Port() const { return m_port; }
    // The next waiting connection, or -1.
    int Accept() const { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

}  // namespace veyra::fuzz
