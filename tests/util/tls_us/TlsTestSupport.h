#pragma once
// Certificates made at test time with the openssl tool, an openssl s_server peer, and a relay
// that carries the engine's records to that server over a loopback socket, record by record, the
// way the tunnel carries them in its control packets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/tls_us/ChildProcess.h"
#include "util/tls_us/SSLConnection.h"

namespace veyra::test {

// A test CA, a second CA nobody trusts, and server certificates issued by them.
class TestPki {
public:
    TestPki() {
        const std::string script = R"(set -e
cd )" + ShellQuote(m_dir.Path().string()) +
                                   R"(
ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" 2>/dev/null; }
issue() {
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$3" 2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days "$5" -extfile "$1.ext" 2>/dev/null
}
ca ca "Veyr Test CA"
ca rogue "Rogue CA"
issue good ca pod1.dp.example.com DNS:pod1.dp.example.com 2
issue upper ca POD1.DP.Example.COM DNS:POD1.DP.Example.COM 2
issue wrongname ca pod1.other.example.org DNS:pod1.other.example.org 2
issue expired ca pod1.dp.example.com DNS:pod1.dp.example.com -1
issue untrusted rogue pod1.dp.example.com DNS:pod1.dp.example.com 2
issue wildcard ca '*.dp.example.com' 'DNS:*.dp.example.com' 2
issue cnonly ca pod1.dp.example.com DNS:other.example.org,DNS:pod1.dp.example.com 2
echo done)";
        m_ready = RunCommand("sh -c " + ShellQuote(script)).output.find("done") != std::string::npos;
    }

    bool Ready() const { return m_ready; }
    std::string CaFile() const { return m_dir / "ca.pem"; }
    std::string Cert(const std::string& name) const { return m_dir / (name + ".pem"); }
    std::string Key(const std::string& name) const { return m_dir / (name + ".key"); }

private:
    TempDir m_dir;
    bool m_ready = false;
};

// openssl s_server on an ephemeral loopback port, answering each line with the line reversed.
class SServer {
public:
    SServer(const TestPki& pki, const std::string& certificate, const std::vector<std::string>& protocolOptions) {
        std::vector<std::string> args = {
            "openssl", "s_server",           "-accept", "127.0.0.1:0", "-cert", pki.Cert(certificate),
            "-key",    pki.Key(certificate), "-rev"};
        args.insert(args.end(), protocolOptions.begin(), protocolOptions.end());
        m_process = std::make_unique<ChildProcess>(args);
        if (auto line = m_process->WaitForLine("ACCEPT")) {
            const auto colon = line->rfind(':');
            if (colon != std::string::npos) m_port = static_cast<uint16_t>(std::stoi(line->substr(colon + 1)));
        }
    }
    uint16_t Port() const { return m_port; }

private:
    std::unique_ptr<ChildProcess> m_process;
    uint16_t m_port = 0;
};

// A loopback TCP connection to the server that splits what arrives into TLS records.
class RecordRelay {
public:
    explicit RecordRelay(uint16_t port) {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RecordRelay() {
        if (m_socket >= 0) ::close(m_socket);
    }
    bool Connected() const { return m_connected; }
    bool Closed() const { return m_closed; }

    bool Send(const util::AutoBuffer& bytes) {
        size_t sent = 0;
        while (sent < bytes.Size()) {
            const ssize_t n = ::send(m_socket, bytes.Data() + sent, bytes.Size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // The complete records that arrive within the wait (none on time-out or when closed).
    std::vector<std::string> ReceiveRecords(std::chrono::milliseconds wait) {
        std::vector<std::string> records;
        pollfd p{m_socket, POLLIN, 0};
        if (!m_closed && ::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
            char buffer[16384];
            const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
            if (n <= 0)
                m_closed = true;
            else
                m_stream.append(buffer, static_cast<size_t>(n));
        }
        while (m_stream.size() >= 5) {
            const size_t length = (static_cast<uint8_t>(m_stream[3]) << 8) | static_cast<uint8_t>(m_stream[4]);
            if (m_stream.size() < 5 + length) break;
            records.push_back(m_stream.substr(0, 5 + length));
            m_stream.erase(0, 5 + length);
        }
        return records;
    }

private:
    int m_socket = -1;
    bool m_connected = false;
    bool m_closed = false;
    std::string m_stream;
};

inline util::AutoBuffer BufferOf(const std::string& text) {
    return util::AutoBuffer(text.data(), static_cast<uint32_t>(text.size()));
}

// Drives the handshake as the tunnel does: Connect, send the first flight, then for every record
// from the server ProcessPacketMessage followed by ReadTlsRecords, whose records are sent at once.
// True when the engine reports connected; error holds the engine's error otherwise.
inline bool RunHandshake(util::crypto::SSLConnection& engine, RecordRelay& relay, boost::system::error_code& error,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!engine.Connect(error)) return false;
    util::AutoBuffer records;
    if (!engine.ReadTlsRecords(records, error) || records.Empty() || !relay.Send(records)) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!engine.IsConnected() && std::chrono::steady_clock::now() < deadline && !relay.Closed()) {
        for (const auto& record : relay.ReceiveRecords(std::chrono::milliseconds(100))) {
            util::AutoBuffer data = BufferOf(record);
            if (!engine.ProcessPacketMessage(data, error)) return false;
            // Handshake records carry no plaintext.
            if (!engine.IsConnected() && !data.Empty()) return false;
            util::AutoBuffer pending;
            if (!engine.ReadTlsRecords(pending, error)) return false;
            if (!pending.Empty() && !relay.Send(pending)) return false;
        }
    }
    return engine.IsConnected();
}

// Sends one line through the engine and returns the plaintext of the answer up to its newline.
inline std::string ExchangeLine(util::crypto::SSLConnection& engine, RecordRelay& relay, const std::string& line,
                                boost::system::error_code& error) {
    util::AutoBuffer data = BufferOf(line + "\n");
    if (!engine.PreparePacketMessage(data, error) || !relay.Send(data)) return "<prepare failed>";
    std::string plaintext;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (plaintext.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           !relay.Closed()) {
        for (const auto& record : relay.ReceiveRecords(std::chrono::milliseconds(100))) {
            util::AutoBuffer buffer = BufferOf(record);
            if (!engine.ProcessPacketMessage(buffer, error)) return "<process failed>";
            plaintext += buffer.ToString(buffer.Size(), true);
        }
    }
    return plaintext;
}

}  // namespace veyra::test
