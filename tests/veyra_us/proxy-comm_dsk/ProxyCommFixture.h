/*
 * Gives the proxy comm an in-memory surrounding that a test can steer and read back. The component
 * fetches its configuration from TestPeers, reports ports, bypasses and diagnostics to it, and
 * hands accepted requests to the bridge factory made there, which answers with the status the test
 * has chosen. TestTunnel supplies the session token and counts the exchanges asked for. Calls
 * arrive on pool threads as well as the test's own, so shared state is locked or atomic, and tests
 * use WaitUntil to wait for an effect to appear.
 */
#pragma once
// The proxy comm against its real listener: peers whose configuration, interceptor and diagnostic
// log are recorded in memory, the agent's proxy store in a file of its own, and a stand-in for the
// bridges that answers each relayed request itself.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux/netproxy/FileProxySettingsStore.h"
#include "support/TestSupport.h"
#include "util/threading_us/ThreadPool.h"
#include "veyra_us/proxy-comm_dsk/ProxyCommImpl_dsk.h"
#include "veyra_us/proxy-comm_dsk/ProxyCommPeers.h"

namespace veyra::test {

using namespace std::chrono_literals;

// `config`, `lines`, `consoleUser` and `etagHandler` are guarded by `m_mutex` in the methods. It
// is not recursive, so a method that holds it must not call Record, GetConfig or Lines.
class TestPeers final : public SystemProxyPeers {
public:
    std::string GetConfig(const std::string& key, const std::string& defaultValue) override {
        std::lock_guard lock(m_mutex);
        const auto it = config.find(key);
        return it == config.end() ? defaultValue : it->second;
    }
    void SetConfig(const std::string& key, const std::string& value) override {
        std::lock_guard lock(m_mutex);
        config[key] = value;
    }
    bool SubscribeEtag(const std::shared_ptr<config::EtagSettingHandler>& handler,
                       boost::signals2::connection&) override {
        std::lock_guard lock(m_mutex);
        // The handler is kept so that a test can call Handle itself and play a changed setting;
        // the connection is left unset.
        etagHandler = handler;
        return true;
    }
    std::shared_ptr<util::ThreadPool> GlobalPool() override { return pool; }
    bool HasInterceptor() override { return true; }
    boost::system::error_code SendProxyPort(uint16_t port) override {
        Record("port " + std::to_string(port));
        return {};
    }
    void AddIpBypass(const boost::asio::ip::address& address) override { Record("bypass add " + address.to_string()); }
    void RemoveIpBypass(const boost::asio::ip::address& address) override {
        Record("bypass remove " + address.to_string());
    }
    void Diagnostic(const std::string& line) override { Record("diag " + line); }
    proxycomm::AcceptorOptions MakeAcceptorOptions(uint32_t) override {
        proxycomm::AcceptorOptions options;
        options.sessionUid = ::geteuid();
        // Reports the test's own user as owner of each socket, matching `sessionUid` above.
        options.socketOwner = [](const platform::SocketPair&, uint32_t& uid) {
            uid = ::geteuid();
            return boost::system::error_code();
        };
        options.pacSources.savedScript = [this] { return GetConfig("imPacContents", ""); };
        // The callbacks capture `this`, so the peers must outlive the acceptor that uses these
        // options.
        options.bridgeFactory = [this](proxycomm::BridgeHandoff&& handoff) {
            const auto [data, length] = handoff.request->GetData();
            const std::string request(data, length);
            Record("bridged " + request.substr(0, request.find("\r\n")));
            // An error of the event loop itself: the loop ends without anybody asking.
            if (request.find("/end-loop") != std::string::npos) throw std::runtime_error("event loop failure");
            // The length 2 matches the body "ok", and the socket is closed after the write, so a
            // client that reads to the end returns. A `status` of 403 makes the component's own
            // test request fail.
            const std::string answer = "HTTP/1.1 " + std::to_string(status.load()) +
                                       " Answer\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            boost::system::error_code ignored;
            boost::asio::write(handoff.downstream, boost::asio::buffer(answer), ignored);
            handoff.downstream.close(ignored);
            return true;
        };
        return options;
    }
    boost::system::error_code ConsoleUserName(std::string& name) override {
        std::lock_guard lock(m_mutex);
        // An empty name plays a machine with nobody at the console.
        if (consoleUser.empty()) return {ENOTCONN, boost::system::generic_category()};
        name = consoleUser;
        return {};
    }
    bool FindNetworkService(const boost::asio::ip::address&, std::string& name, std::string& id) override {
        // Must equal `kService` in the tests, which read and seed the store under that name.
        name = id = "eth-test";
        return true;
    }

    void Record(const std::string& line) {
        std::lock_guard lock(m_mutex);
        lines.push_back(line);
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(m_mutex);
        return lines;
    }
    // Finds a part of a line. Lines pile up over the life of the object, so after a second start a
    // match may stem from the first. Lines() returns a copy, so the search runs without the lock.
    bool HasLine(const std::string& text) {
        for (const auto& line : Lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    void SetConsoleUser(const std::string& user) {
        std::lock_guard lock(m_mutex);
        consoleUser = user;
    }

    std::mutex m_mutex;
    // The etag carries its quotes here, while the digest in the local PAC URL is taken from etag-1
    // without them.
    std::map<std::string, std::string> config{{"enableAccelerationProxy", "true"}, {"BETG", "\"etag-1\""}};
    std::vector<std::string> lines;
    std::string consoleUser = "ann";
    std::shared_ptr<config::EtagSettingHandler> etagHandler;
    std::atomic<int> status{200};
    std::shared_ptr<util::ThreadPool> pool = std::make_shared<util::ThreadPool>("GlobalThreadPool", 4);
};

// The tunnel that started the proxy: its session token, and the new client-context exchanges asked
// of it (each of which, as the client-context monitor would, starts the proxy again).
class TestTunnel final : public ProxyCommTunnel {
public:
    std::string GetSessionToken() override { return token; }
    void SendClientContextToZq() override {
        // Counted before the callback, so a start made from within it already sees the new number.
        ++exchanges;
        if (onExchange) onExchange();
    }
    uint32_t ServedUid() override { return ::geteuid(); }
    std::string token = "session-token";
    std::atomic<int> exchanges{0};
    std::function<void()> onExchange;
};

template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look, for a condition that came true during the final sleep. The result is returned
    // and not asserted, so the caller has to check it.
    return predicate();
}

}  // namespace veyra::test
