// libFuzzer target: the socket HTTP transport's whole receive side on a real loopback connection:
// a server thread answers the transport's request with the fuzzer's bytes, written in pieces, and
// closes; the transport reads the status line, the header block (up to its limit), the body
// framing and the close as it does against any server.
//
// Input: one byte for the size of the pieces the answer is written in (0: all at once), one byte
// whose bit 0 makes the request a HEAD, then the answer.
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

#include "fuzz/FuzzInput.h"
#include "util/http_us/AsioHttpTransport.h"

using namespace veyra::util;

namespace {

veyra::fuzz::LoopbackListener& Server() {
    static veyra::fuzz::LoopbackListener listener(false);
    return listener;
}

// Reads the request's header block, then writes the answer in pieces and closes.
void Answer(const uint8_t* data, size_t size, size_t piece) {
    const int client = Server().Accept();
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
