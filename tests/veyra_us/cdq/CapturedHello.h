#pragma once
// Captures the first TLS record a real client sends: a listener on 127.0.0.1 accepts one
// connection, reads until the record announced by its header is complete, and closes it. The
// client (openssl s_client, curl, gnutls-cli) runs as a child process of the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace veyra::test {

// Runs command (with "{port}" replaced by the listener's port) and returns the bytes of the first
// TLS record it sent; empty when none came within five seconds.
inline std::vector<uint8_t> CaptureFirstRecord(std::string command) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) ::close(listener);
        return {};
    }
    const std::string port = std::to_string(ntohs(address.sin_port));
    for (auto at = command.find("{port}"); at != std::string::npos; at = command.find("{port}"))
        command.replace(at, 6, port);
    std::thread client([command] {
        const std::string line = "timeout 10 " + command + " </dev/null >/dev/null 2>&1";
        [[maybe_unused]] const int rc = std::system(line.c_str());
    });
    std::vector<uint8_t> bytes;
    pollfd waitFor{listener, POLLIN, 0};
    if (::poll(&waitFor, 1, 5000) == 1) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        pollfd readable{connection, POLLIN, 0};
        while (connection >= 0 && ::poll(&readable, 1, 5000) == 1) {
            uint8_t chunk[4096];
            const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + got);
            if (bytes.size() >= 5 && bytes.size() >= 5u + ((bytes[3] << 8) | bytes[4])) break;
        }
        if (connection >= 0) ::close(connection);
    }
    ::close(listener);
    client.join();
    return bytes;
}

// Writes the payload as one TCP segment from 127.0.0.1:40000 to 127.0.0.1:443 in a pcap file of
// raw IPv4 frames, so that tshark can decode it.
inline bool WriteSegmentPcap(const std::string& path, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(40 + payload.size(), 0);
    const std::size_t total = frame.size();
    frame[0] = 0x45;
    frame[2] = static_cast<uint8_t>(total >> 8);
    frame[3] = static_cast<uint8_t>(total);
    frame[8] = 64;
    frame[9] = 6;
    const uint8_t loopback[4] = {127, 0, 0, 1};
    std::copy(loopback, loopback + 4, frame.begin() + 12);
    std::copy(loopback, loopback + 4, frame.begin() + 16);
    frame[20] = 40000 >> 8;
    frame[21] = 40000 & 0xFF;
    frame[22] = 443 >> 8;
    frame[23] = 443 & 0xFF;
    frame[27] = 1;     // sequence 1
    frame[32] = 0x50;  // data offset 5
    frame[33] = 0x18;  // PSH ACK
    frame[34] = 0xFF;
    std::copy(payload.begin(), payload.end(), frame.begin() + 40);
    std::ofstream out(path, std::ios::binary);
    const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 262144, 101};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    const uint32_t record[4] = {0, 0, static_cast<uint32_t>(total), static_cast<uint32_t>(total)};
    out.write(reinterpret_cast<const char*>(record), sizeof record);
    out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    return static_cast<bool>(out);
}

// The server name tshark reads from the segment (empty when none), or "<error>".
inline std::string TsharkServerName(const std::string& pcapPath) {
    const std::string command =
        "tshark -r " + pcapPath + " -d tcp.port==443,tls -T fields -e tls.handshake.extensions_server_name 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "<error>";
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (::pclose(pipe) != 0) return "<error>";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace veyra::test
