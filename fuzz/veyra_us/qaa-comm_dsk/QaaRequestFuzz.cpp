// libFuzzer target: local clients of the QA listener, as any user on the machine can be one. One
// listener for the whole process; each input opens clients, sends them bytes (the request ends
// at its NUL), closes some at once, changes the published status and the offered version, and
// reads the answers of the clients whose requests ended.
//
// Input: records of a mode byte, a 16-bit big-endian length and that many bytes (fewer at the end).
// Mode bits 0-2: 0 a new client connects (and sends the bytes); 1 the bytes go to the client picked
// by bit 3-5 (an index among the open ones); 2 that client closes (bit 3: with a reset); 3 the
// bytes become the published status; 4 the bytes become the offered version ("latestVeyraVersion")
// and are compared with the running one; 5 the client's write side closes after the bytes.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "veyra_us/orchestrator/ConfigAccess.h"
#include "veyra_us/qaa-comm_dsk/QaaComm_dsk.h"

using namespace veyra;

namespace {

class MemoryConfig final : public ConfigAccess {
public:
    std::string GetConfigValue(const std::string& key, const std::string& defaultValue) override {
        std::lock_guard lock(m_lock);
        const auto it = m_values.find(key);
        return it == m_values.end() ? defaultValue : it->second;
    }
    bool RemoveConfig(const std::string& key) override {
        std::lock_guard lock(m_lock);
        m_values.erase(key);
        return true;
    }
    bool SetConfig(const std::string& key, const std::string& value) override {
        std::lock_guard lock(m_lock);
        m_values[key] = value;
        return true;
    }

private:
    std::mutex m_lock;
    std::map<std::string, std::string> m_values;
};

struct Listener {
    Listener() {
        config->SetConfig("qaaPort", "0");
        QaaComm_dsk::Options options;
        options.requestTimeout = std::chrono::milliseconds(200);
        options.maxClients = 4;
        qaa = QaaComm_dsk::Create(config, options);
        if (!qaa) __builtin_trap();
        qaa->Start();
    }
    std::shared_ptr<MemoryConfig> config = std::make_shared<MemoryConfig>();
    std::shared_ptr<QaaComm_dsk> qaa;
};

struct Client {
    int fd = -1;
    bool ended = false;  // the request's NUL was sent
};

constexpr size_t kMaxClients = 8;

int Connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

void Send(Client& client, const uint8_t* data, size_t size) {
    if (size == 0) return;
    (void)!::send(client.fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (std::memchr(data, 0, size) != nullptr) client.ended = true;
}

// Reads until the listener closes, at most the bounded wait.
void Drain(int fd, int waitMs) {
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
}

void Close(Client& client, bool reset) {
    if (reset) {
        const linger abort{1, 0};
        ::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(client.fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Listener listener;
    std::vector<Client> clients;
    fuzz::FuzzRecords records(data, size);
    for (fuzz::FuzzRecord record; records.Next(record);) {
        const std::string text(reinterpret_cast<const char*>(record.data), record.size);
        Client* picked = clients.empty() ? nullptr : &clients[((record.mode >> 3) & 7) % clients.size()];
        switch (record.mode & 7) {
            case 0: {
                if (clients.size() >= kMaxClients) break;
                const int fd = Connect(listener.qaa->LocalPort());
                if (fd < 0) break;
                clients.push_back(Client{fd});
                Send(clients.back(), record.data, record.size);
                break;
            }
            case 1:
            case 5:
                if (!picked) break;
                Send(*picked, record.data, record.size);
                if ((record.mode & 7) == 5) ::shutdown(picked->fd, SHUT_WR);
                break;
            case 2:
                if (!picked) break;
                Close(*picked, record.mode & 8);
                clients.erase(clients.begin() + (picked - clients.data()));
                break;
            case 3:
                listener.qaa->SetStatus(text);
                break;
            case 4:
                listener.config->SetConfig("latestVeyraVersion", text);
                (void)QaaComm_dsk::IsNewerVersion(text, "4.5.0.1234");
                (void)QaaComm_dsk::DisplayVersion(text);
                (void)listener.qaa->BuildAnswer();
                break;
            default:
                break;
        }
    }
    // The answers of the ended requests are read; the others are dropped unanswered.
    for (auto& client : clients) {
        if (client.ended) Drain(client.fd, 1000);
        Close(client, false);
    }
    return 0;
}
