/*
 * Gives tests a blocking request client, a subscriber, and helpers for building request parts,
 * reading files and making temporary directories. A request goes out as raw parts and comes back
 * as a Reply: two two-byte numbers, then the results. Both socket classes share one process-wide
 * context and start with a receive time-out, so a silent agent yields an empty result instead of a
 * hang.
 */
#pragma once
// A client of the service-control interface written on cppzmq, apart from the agent's own layer:
// a request socket that sends raw parts, and a subscriber.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

namespace veyra::test {

// The four bytes are in the host's own order: on a little-endian machine 1 becomes 01 00 00 00.
inline std::string Int32(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
inline std::string Byte(uint8_t value) { return std::string(1, static_cast<char>(value)); }

struct Reply {
    uint16_t code = 0xffff;
    uint16_t type = 0xffff;
    std::vector<std::string> results;
};

inline ::zmq::context_t& ClientContext() {
    static ::zmq::context_t context(1);
    return context;
}

class SciClient {
public:
    explicit SciClient(const std::string& endpoint) : m_endpoint(endpoint) { Connect(); }

    // The reply, or nothing within the time-out (the socket is then made anew).
    std::optional<Reply> Ask(const std::vector<std::string>& parts) {
        std::vector<::zmq::const_buffer> buffers;
        for (const auto& part : parts) buffers.emplace_back(part.data(), part.size());
        std::vector<::zmq::message_t> reply;
        try {
            if (!::zmq::send_multipart(m_socket, buffers)) return Reset();
            if (!::zmq::recv_multipart(m_socket, std::back_inserter(reply))) return Reset();
        } catch (const ::zmq::error_t&) {
            return Reset();
        }
        Reply result;
        // A malformed reply still counts as a reply: code and type keep 0xffff, which sets it
        // apart from the empty optional of a time-out.
        if (reply.size() < 2 || reply[0].size() != 2 || reply[1].size() != 2) return result;
        std::memcpy(&result.code, reply[0].data(), 2);
        std::memcpy(&result.type, reply[1].data(), 2);
        for (std::size_t i = 2; i < reply.size(); ++i) result.results.push_back(reply[i].to_string());
        return result;
    }

private:
    void Connect() {
        // A request socket that missed its reply refuses another send, so replacing it lets the
        // next Ask work; the assignment closes the old one.
        m_socket = ::zmq::socket_t(ClientContext(), ::zmq::socket_type::req);
        // Otherwise an undelivered request could hold up the context's termination at exit.
        m_socket.set(::zmq::sockopt::linger, 0);
        m_socket.set(::zmq::sockopt::rcvtimeo, 2000);
        m_socket.set(::zmq::sockopt::sndtimeo, 2000);
        m_socket.connect(m_endpoint);
    }
    std::optional<Reply> Reset() {
        Connect();
        return std::nullopt;
    }

    std::string m_endpoint;
    ::zmq::socket_t m_socket;
};

class SciSubscriber {
public:
    SciSubscriber(const std::string& endpoint, int64_t maxMessageSize = 1048576)
        : m_socket(ClientContext(), ::zmq::socket_type::sub) {
        m_socket.set(::zmq::sockopt::linger, 0);
        // A peer that sends a larger message is disconnected. The limit is set before connect
        // because it applies to connections made afterwards.
        m_socket.set(::zmq::sockopt::maxmsgsize, maxMessageSize);
        m_socket.set(::zmq::sockopt::rcvtimeo, 3000);
        m_socket.set(::zmq::sockopt::subscribe, "");
        m_socket.connect(endpoint);
    }
    // The next notification's parts, empty after the time-out.
    std::vector<std::string> Next() {
        std::vector<::zmq::message_t> parts;
        std::vector<std::string> texts;
        if (!::zmq::recv_multipart(m_socket, std::back_inserter(parts))) return texts;
        for (auto& part : parts) texts.push_back(part.to_string());
        return texts;
    }
    void SetTimeout(int milliseconds) { m_socket.set(::zmq::sockopt::rcvtimeo, milliseconds); }

private:
    ::zmq::socket_t m_socket;
};

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A short directory of its own under /tmp (IPC paths are limited to about 100 bytes).
class ShortDirectory {
public:
    ShortDirectory() {
        std::string pattern = "/tmp/vsci-XXXXXX";
        if (::mkdtemp(pattern.data())) m_path = pattern;
    }
    ~ShortDirectory() {
        // With an error_code a failed removal is reported, not thrown out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::string Path() const { return m_path.string(); }
    std::string Sub(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

}  // namespace veyra::test
