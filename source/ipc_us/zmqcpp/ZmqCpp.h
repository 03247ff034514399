#pragma once
// A thin layer over libzmq's C interface: the context owner, one socket with whole-message send and
// receive, and the typed multipart message both ends of the service-control interface use.

#include <sys/types.h>
#include <zmq.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zmqcpp {

class Context {
public:
    // Throws std::runtime_error "zmq: library mismatch." unless the library's major version is 4.
    Context(int ioThreads, bool owner);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    void* Handle() const { return m_handle; }
    // Terminates the context (when owning) and clears the handle.
    void Terminate();

private:
    void* m_handle = nullptr;
    bool m_owner = true;
};

// The user, group and process of the peer that sent a message over an IPC connection, as the
// kernel gave them when the peer connected.
struct PeerCredentials {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
};

class Message {
public:
    Message() = default;
    ~Message();
    Message(const Message& other);
    Message& operator=(const Message& other);
    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;

    // Moves the part in (its source is left empty), or shares its content into a fresh part.
    Message& AddPart(zmq_msg_t& part, bool copy);
    template <typename T>
    Message& Add(T value);
    Message& Add(std::string_view text);
    Message& Add(const std::string& text) { return Add(std::string_view(text)); }
    Message& Add(const char* text);

    // The part under the read cursor; std::runtime_error "message: no more parts." at the end.
    zmq_msg_t& NextPart();
    // The next part's data and size (valid while the message lives).
    std::pair<const void*, std::size_t> GetRaw();
    // The next part, which must be exactly sizeof(T) bytes ("message: type mismatch.").
    template <typename T>
    T Get();
    std::string GetString();

    // Bytes of all parts, with those of parts a bounded receive left out.
    std::size_t TotalSize() const;
    std::size_t PartCount() const { return m_parts.size(); }
    // Parts a bounded receive did not keep (their bytes still count in TotalSize).
    std::size_t DroppedParts() const { return m_droppedParts; }
    void Clear();

    // The sender's credentials from the first part's metadata (IPC transport only); false when the
    // message was not received over an IPC connection that carried them.
    bool GetPeerCredentials(PeerCredentials& credentials);
    // The sender's credentials as a server that read them from the connection itself gives them; they
    // take the place of the first part's metadata.
    void SetPeerCredentials(const PeerCredentials& credentials) {
        m_peer = credentials;
        m_hasPeer = true;
    }

private:
    friend class Socket;
    void Append(zmq_msg_t& part);

    std::deque<zmq_msg_t> m_parts;
    std::size_t m_cursor = 0;
    std::size_t m_droppedBytes = 0;
    std::size_t m_droppedParts = 0;
    PeerCredentials m_peer;
    bool m_hasPeer = false;
};

class Socket {
public:
    Socket() = default;
    Socket(void* context, int type);  // Handle() null when the library refused
    ~Socket() { Close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;

    void* Handle() const { return m_handle; }
    bool IsOpen() const { return m_handle != nullptr; }

    // Sends every part (more-flag on all but the last); an empty message sends nothing. The parts are
    // consumed; false at the first failing send (zmq_errno() tells why).
    bool Send(Message& message, bool wait);
    // Receives one whole message. With keepBytes, parts beyond that many bytes in total are read but
    // not kept, so that a peer cannot make the receiver hold more than that.
    bool Receive(Message& message, bool wait, std::size_t keepBytes = SIZE_MAX);
    // Text options only (routing id, subscribe, unsubscribe, last endpoint), at most 256 bytes;
    // std::runtime_error "socket option: invalid option for data type." for any other option.
    bool GetOption(int option, std::string& value);
    template <typename T>
    int SetOption(int option, T value) {
        return m_handle ? zmq_setsockopt(m_handle, option, &value, sizeof value) : -1;
    }
    void Close();

private:
    void* m_handle = nullptr;
    bool m_owner = false;
};

template <typename T>
Message& Message::Add(T value) {
    static_assert(std::is_integral_v<T>, "integer parts only");
    zmq_msg_t part;
    zmq_msg_init_size(&part, sizeof value);
    std::memcpy(zmq_msg_data(&part), &value, sizeof value);
    Append(part);
    return *this;
}

template <typename T>
T Message::Get() {
    static_assert(std::is_integral_v<T>, "integer parts only");
    const auto [data, size] = GetRaw();
    if (size != sizeof(T)) throw std::runtime_error("message: type mismatch.");
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

}  // namespace zmqcpp
