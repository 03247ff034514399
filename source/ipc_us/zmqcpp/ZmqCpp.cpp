/*
 * Wraps libzmq's contexts, messages and sockets in owning C++ types. A sender fills a Message part
 * by part and hands it to Socket::Send; a receiver gets a whole message from Socket::Receive and
 * reads its parts in order through a cursor that the Get calls share. Each part in a Message is a
 * zmq_msg_t that the Message closes in Clear, which the destructor and both assignments go
 * through. Library failures come back as false or a null handle, while a wrong library version,
 * reading past the end or an unsupported option throws.
 */
#include "ipc_us/zmqcpp/ZmqCpp.h"

#include <charconv>
#include <sstream>

namespace zmqcpp {

// ---- Context ----

Context::Context(int ioThreads, bool owner) : m_owner(owner) {
    int major = 0, minor = 0, patch = 0;
    zmq_version(&major, &minor, &patch);
    if (major != 4) throw std::runtime_error("zmq: library mismatch.");
    m_handle = zmq_ctx_new();
    // The thread count has to be set before the first socket is made. On failure the handle stays
    // null, and a Socket made from it stays closed.
    if (m_handle && zmq_ctx_set(m_handle, ZMQ_IO_THREADS, ioThreads) != 0) {
        zmq_ctx_term(m_handle);
        m_handle = nullptr;
    }
}

Context::~Context() { Terminate(); }

void Context::Terminate() {
    // zmq_ctx_term blocks until the context's sockets are closed, so they have to be closed first.
    if (m_owner && m_handle) zmq_ctx_term(m_handle);
    m_handle = nullptr;
}

// ---- Message ----

Message::~Message() { Clear(); }

Message::Message(const Message& other) { *this = other; }

Message& Message::operator=(const Message& other) {
    if (this == &other) return *this;
    Clear();
    for (const zmq_msg_t& source : other.m_parts) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        zmq_msg_copy(&part, const_cast<zmq_msg_t*>(&source));
        m_parts.push_back(part);
    }
    m_cursor = 0;
    m_droppedBytes = other.m_droppedBytes;
    m_droppedParts = other.m_droppedParts;
    m_peer = other.m_peer;
    m_hasPeer = other.m_hasPeer;
    return *this;
}

Message::Message(Message&& other) noexcept { *this = std::move(other); }

Message& Message::operator=(Message&& other) noexcept {
    if (this == &other) return *this;
    Clear();
    m_parts.swap(other.m_parts);
    m_cursor = std::exchange(other.m_cursor, 0);
    m_droppedBytes = std::exchange(other.m_droppedBytes, 0);
    m_droppedParts = std::exchange(other.m_droppedParts, 0);
    m_peer = other.m_peer;
    m_hasPeer = std::exchange(other.m_hasPeer, false);
    return *this;
}

// The struct is copied as it is and the deque's copy becomes the owner, so the caller must not
// close its own afterwards. Adding a part also sets reading back to the first one.
void Message::Append(zmq_msg_t& part) {
    m_parts.push_back(part);
    m_cursor = 0;
}

Message& Message::AddPart(zmq_msg_t& part, bool copy) {
    zmq_msg_t fresh;
    zmq_msg_init(&fresh);
    if (copy)
        zmq_msg_copy(&fresh, &part);
    else
        zmq_msg_move(&fresh, &part);
    Append(fresh);
    return *this;
}

Message& Message::Add(std::string_view text) {
    zmq_msg_t part;
    zmq_msg_init_size(&part, text.size());
    if (!text.empty()) std::memcpy(zmq_msg_data(&part), text.data(), text.size());
    Append(part);
    return *this;
}

Message& Message::Add(const char* text) {
    std::ostringstream stream;
    stream << (text ? text : "");
    return Add(std::string_view(stream.str()));
}

// The cursor moves on before the caller looks at the part, so a Get that throws for a wrong size
// has still used it up.
zmq_msg_t& Message::NextPart() {
    if (m_cursor >= m_parts.size()) throw std::runtime_error("message: no more parts.");
    return m_parts[m_cursor++];
}

std::pair<const void*, std::size_t> Message::GetRaw() {
    zmq_msg_t& part = NextPart();
    return {zmq_msg_data(&part), zmq_msg_size(&part)};
}

std::string Message::GetString() {
    const auto [data, size] = GetRaw();
    return std::string(static_cast<const char*>(data), size);
}

std::size_t Message::TotalSize() const {
    std::size_t total = m_droppedBytes;
    for (const zmq_msg_t& part : m_parts) total += zmq_msg_size(const_cast<zmq_msg_t*>(&part));
    return total;
}

void Message::Clear() {
    for (zmq_msg_t& part : m_parts) zmq_msg_close(&part);
    m_parts.clear();
    m_cursor = 0;
    m_droppedBytes = 0;
    m_droppedParts = 0;
    m_hasPeer = false;
}

bool Message::GetPeerCredentials(PeerCredentials& credentials) {
    if (m_hasPeer) {
        credentials = m_peer;
        return true;
    }
    if (m_parts.empty()) return false;
    // libzmq gives an IPC peer's address as "<host>:<uid>:<gid>:<pid>", the numbers from the
    // kernel's credentials of the connecting socket.
    const char* address = zmq_msg_gets(&m_parts.front(), "Peer-Address");
    if (!address) return false;
    std::string_view text(address);
    unsigned long numbers[3] = {0, 0, 0};
    // Read from the right, since the host may itself hold colons: localhost:1000:100:4321 gives
    // pid 4321, then gid 100, then uid 1000. The caller's credentials stay untouched unless all
    // three numbers parse.
    for (int i = 2; i >= 0; --i) {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return false;
        const std::string_view field = text.substr(colon + 1);
        const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), numbers[i]);
        // from_chars stops at the first character that is no digit, so the end is checked too: 12x
        // is refused, not read as 12.
        if (field.empty() || error != std::errc() || end != field.data() + field.size()) return false;
        text = text.substr(0, colon);
    }
    credentials.uid = static_cast<uid_t>(numbers[0]);
    credentials.gid = static_cast<gid_t>(numbers[1]);
    credentials.pid = static_cast<pid_t>(numbers[2]);
    return true;
}

// ---- Socket ----

Socket::Socket(void* context, int type) {
    if (context) m_handle = zmq_socket(context, type);
    m_owner = true;
}

Socket::Socket(Socket&& other) noexcept { *this = std::move(other); }

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this == &other) return *this;
    Close();
    m_handle = std::exchange(other.m_handle, nullptr);
    m_owner = std::exchange(other.m_owner, false);
    return *this;
}

void Socket::Close() {
    if (m_owner && m_handle) zmq_close(m_handle);
    m_handle = nullptr;
}

bool Socket::Send(Message& message, bool wait) {
    const std::size_t count = message.m_parts.size();
    if (count == 0) return true;
    for (std::size_t i = 0; i < count; ++i) {
        int flags = i + 1 < count ? ZMQ_SNDMORE : 0;
        if (!wait) flags |= ZMQ_DONTWAIT;
        // A sent part is left empty but stays in the message, so PartCount does not change. After
        // a failure part way, the earlier parts have already been handed to the library.
        if (zmq_msg_send(&message.m_parts[i], m_handle, flags) < 0) return false;
    }
    return true;
}

bool Socket::Receive(Message& message, bool wait, std::size_t keepBytes) {
    message.Clear();
    std::size_t kept = 0;
    for (;;) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        if (zmq_msg_recv(&part, m_handle, wait ? 0 : ZMQ_DONTWAIT) < 0) {
            // Closing the part may change errno, so the receive's own error is kept and put back
            // for the caller to read.
            const int error = zmq_errno();
            zmq_msg_close(&part);
            errno = error;
            return false;
        }
        const std::size_t size = zmq_msg_size(&part);
        // Once one part is dropped all later ones are too, so the kept parts are an unbroken start
        // of the message. With keepBytes 10 and parts of 6, 6 and 2 bytes, the first is kept, two
        // are dropped and TotalSize still gives 14. Reading goes on to the last part, so the next
        // Receive starts at a new message.
        if (kept + size > keepBytes || message.m_droppedParts > 0) {
            message.m_droppedBytes += size;
            ++message.m_droppedParts;
            zmq_msg_close(&part);
        } else {
            kept += size;
            message.Append(part);
        }
        int more = 0;
        size_t length = sizeof more;
        if (zmq_getsockopt(m_handle, ZMQ_RCVMORE, &more, &length) != 0 || more == 0) break;
    }
    message.m_cursor = 0;
    return true;
}

bool Socket::GetOption(int option, std::string& value) {
    if (option != ZMQ_ROUTING_ID && option != ZMQ_SUBSCRIBE && option != ZMQ_UNSUBSCRIBE && option != ZMQ_LAST_ENDPOINT)
        throw std::runtime_error("socket option: invalid option for data type.");
    char buffer[256];
    size_t length = sizeof buffer;
    if (!m_handle || zmq_getsockopt(m_handle, option, buffer, &length) != 0) return false;
    // The last endpoint comes with its terminating zero.
    if (length > 0 && buffer[length - 1] == '\0') --length;
    value.assign(buffer, length);
    return true;
}

}  // namespace zmqcpp
