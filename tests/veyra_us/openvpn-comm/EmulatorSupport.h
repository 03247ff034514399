#pragma once
// The datapod emulator (datapod_emulator.py) on an ephemeral loopback UDP port, and a tunnel's
// surroundings for a connection to it: the delegate, the connection manager and the session messages,
// each recording what the tunnel asked of it, and a connection manager that lets go of its tunnel
// when told that it failed.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/tls_us/ChildProcess.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"
#include "veyra_us/openvpn-comm/TunnelTestSupport.h"

namespace veyra::test {

using openvpn::MapTunnelSettings;
using openvpn::OpenVPNComm;
using openvpn::SessionMessages;
using openvpn::TunnelConnectionManager;
using openvpn::TunnelContext;

inline std::string EmulatorScript() {
    return std::string(VEYRA_SOURCE_DIR) + "/tests/veyra_us/openvpn-comm/datapod_emulator.py";
}

inline bool CanRunEmulator() { return test::RunCommand("/usr/bin/python3 -c 'import cryptography'").exitCode == 0; }

// The emulator on an ephemeral loopback UDP port.
class Emulator {
public:
    explicit Emulator(std::vector<std::string> options, const std::string& listen = "127.0.0.1") {
        std::vector<std::string> args = {"/usr/bin/python3",
                                         EmulatorScript(),
                                         "--listen",
                                         listen,
                                         "--cert",
                                         DatapodPki() / "server.pem",
                                         "--key",
                                         DatapodPki() / "server.key"};
        args.insert(args.end(), options.begin(), options.end());
        m_process = std::make_unique<ChildProcess>(args, true);
        if (auto line = m_process->WaitForLine("LISTENING"))
            m_port = static_cast<uint16_t>(std::stoi(line->substr(line->find(' ') + 1)));
    }
    uint16_t Port() const { return m_port; }
    bool Saw(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(3)) {
        if (m_process->Seen().find(text) != std::string::npos) return true;
        return m_process->WaitForLine(text, wait).has_value();
    }
    std::string Seen() const { return m_process->Seen(); }
    // Ends the emulator as kill -9 would: its port is closed from then on.
    void Kill() { m_process->Kill(SIGKILL); }

private:
    std::unique_ptr<ChildProcess> m_process;
    uint16_t m_port = 0;
};

// The request as the client-authentication component writes it: the lookup's bearer token, and the
// session token when the tunnel hands one.
class XmlSessionMessages final : public SessionMessages {
public:
    std::optional<std::string> GetClientAuthRequestXML(const std::string& clientAddress,
                                                       const std::string& token) override {
        if (m_cannotBuild) return std::string();
        std::string request = "<?xml version=\"1.0\" encoding=\"utf-8\"?><ClientAuthRequest><client-ip>" +
                              clientAddress + "</client-ip><bearer-token>secret-bearer-token</bearer-token>";
        if (!token.empty()) request += "<agent-session-token>" + token + "</agent-session-token>";
        return request + "</ClientAuthRequest>";
    }
    std::optional<std::string> GetUserSignedOnXML(const util::UserInfo& user, const std::string&, int) override {
        return "<UserSignedOn><user>" + user.GetName() + "</user></UserSignedOn>";
    }
    // The customer is not set up (or the component is missing): no request can be built.
    bool m_cannotBuild = false;
};

class RecordingManager final : public TunnelConnectionManager {
public:
    void HandleTunnelError(OpenVPNComm&, const boost::system::error_code& error, int reason) override {
        std::lock_guard lock(m_lock);
        errors.emplace_back(error.value(), reason);
    }
    void SetTunnelMode(int mode, bool, int32_t value) override {
        std::lock_guard lock(m_lock);
        modes.emplace_back(mode, value);
    }
    std::mutex m_lock;
    std::vector<std::pair<int, int>> errors;
    std::vector<std::pair<int, int>> modes;
};

// Holds a tunnel as the service's connection manager does, and lets go of it when told that the
// tunnel failed, on the thread that tells it: for a failure the tunnel's I/O found, the tunnel's
// own thread, where this release may drop the tunnel's last reference.
class ReleasingManager final : public TunnelConnectionManager {
public:
    void Hold(std::shared_ptr<OpenVPNComm> tunnel) {
        std::lock_guard lock(m_lock);
        m_tunnel = std::move(tunnel);
    }
    void HandleTunnelError(OpenVPNComm& tunnel, const boost::system::error_code& error, int reason) override {
        std::shared_ptr<OpenVPNComm> released;
        {
            std::lock_guard lock(m_lock);
            m_errors.emplace_back(error, reason);
            if (m_tunnel.get() == &tunnel) {
                released = std::move(m_tunnel);
                m_releasedOn = std::this_thread::get_id();
            } else {
                m_toldOfAnother = true;
            }
        }
        // The tunnel may end here (outside the lock: its end reports to the delegate).
        released.reset();
        m_changed.notify_all();
    }
    void SetTunnelMode(int, bool, int32_t) override {}

    // Waits until the held tunnel was let go of; whether it was.
    bool WaitUntilReleased(std::chrono::milliseconds wait) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, wait, [this] { return m_releasedOn != std::thread::id(); });
    }
    std::vector<std::pair<boost::system::error_code, int>> Errors() {
        std::lock_guard lock(m_lock);
        return m_errors;
    }
    // The thread that let go of the tunnel (none yet: the default id).
    std::thread::id ReleasedOn() {
        std::lock_guard lock(m_lock);
        return m_releasedOn;
    }
    // Told of a failure while it held no tunnel, or another one.
    bool ToldOfAnother() {
        std::lock_guard lock(m_lock);
        return m_toldOfAnother;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::shared_ptr<OpenVPNComm> m_tunnel;
    std::vector<std::pair<boost::system::error_code, int>> m_errors;
    std::thread::id m_releasedOn;
    bool m_toldOfAnother = false;
};

struct EmulatorHarness {
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<RecordingManager> manager = std::make_shared<RecordingManager>();
    std::shared_ptr<MapTunnelSettings> settings = std::make_shared<MapTunnelSettings>();
    std::shared_ptr<XmlSessionMessages> messages = std::make_shared<XmlSessionMessages>();
    TunnelContext context;
    VeyrConnectionInfo info;
    std::shared_ptr<util::UserInfo> user = std::make_shared<util::UserInfo>(1, "", "alice", "alice", true);

    explicit EmulatorHarness(uint16_t port) {
        context.delegate = delegate;
        context.connectionManager = manager;
        context.sessionMessages = messages;
        context.settings = settings;
        context.tls.serverNames = {".dp.test.veyr"};
        context.tls.caFile = DatapodPki() / "ca.pem";
        info.useTcp = 0;  // the emulator answers over UDP
        info.port = port;
        info.udpEndpoints = {test::Endpoint("127.0.0.1", port)};
        user->SetSessionToken("secret-session-token");
    }
    std::shared_ptr<OpenVPNComm> Connect() {
        return OpenVPNComm::CreateInstance(info, 0, context, std::make_shared<util::AES128Cipher>(), user);
    }
};

}  // namespace veyra::test
