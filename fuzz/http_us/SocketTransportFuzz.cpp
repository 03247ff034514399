// libFuzzer target: the socket HTTP transport's whole receive side on a real loopback connection:
// a server thread answers the transport's request with the fuzzer's bytes, written in pieces, and
// closes; the transport reads the status line, the header block (up to its limit), the body
// framing and the close as it does against any server.
//
// Input: one byte for the size of the pieces the answer is written in (0: all at once), one byte
// whose bit 0 makes the request a HEAD, then the answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "util/http_us/AsioHttpTransport.h"

using namespace veyra::util;

namespace {

class Listener {
public:
    Listener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 8) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            __builtin_trap();
        m_port = ntohs(address.sin_port);
    }
    int Fd() const { return m_fd; }
    uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

Listener& Server() {
    static Listener listener;
    return listener;
}

// Reads the request's header block, then writes the answer in pieces and closes.
void Answer(const uint8_t* data, size_t size, size_t piece) {
    const int client = ::accept4(Server().Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int one = 1;
    (void)::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
    }
    for (size_t offset = 0; offset < size;) {
        const size_t count = piece == 0 ? size - offset : std::min(piece, size - offset);
        const ssize_t n = ::send(client, data + offset, count, MSG_NOSIGNAL);
        if (n <= 0) break;
        offset += static_cast<size_t>(n);
    }
    ::close(client);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const bool limited = [] {
        http::SocketTransportLimits limits;
        limits.maxHeaderBytes = 16 * 1024;
        limits.maxBodyBytes = 32 * 1024;
        limits.idleTimeout = std::chrono::seconds(5);
        http::SetSocketTransportLimits(limits);
        return true;
    }();
    (void)limited;
    const size_t piece = data[0];
    const bool head = data[1] & 1;
    data += 2;
    size -= 2;

    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto headers = std::make_shared<HeaderMap>();
    auto body = std::make_shared<std::string>();
    HttpRequest request("/answer", HeaderMap{{"Accept", "*/*"}}, std::nullopt, body);
    request.headerSink = headers;
    if (head) request.method = HttpMethod::HEAD;
    http::impl::AsioHttpTransport transport(stop, GetDefaultTicker(), "127.0.0.1", Server().Port(), request);
    auto future = transport.GetFuture();
    std::thread server(Answer, data, size, piece);
    transport.Start();
    transport();
    server.join();
    const HttpResponse response = future.get();
    if (response.body && response.body->size() > 32 * 1024) __builtin_trap();
    return 0;
}
