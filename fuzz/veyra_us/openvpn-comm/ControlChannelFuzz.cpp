// libFuzzer target: the tunnel's control channel as a state machine, a whole tunnel over TCP
// against an in-process fake datapod whose side the input drives. The datapod acknowledges what
// the tunnel sends and runs a real TLS server (a certificate made at start-up, checked by the
// tunnel against its own CA); the input decides what it sends and when: the server reset,
// acknowledgements, TLS records, the key-method-2 message, the push reply, the client-
// authentication and sign-on answers, soft resets, held back or repeated packets, split frames.
// The tunnel's creator waits as the agent's does; once the input is spent the datapod closes the
// connection and the tunnel is released.
//
// Input: a flags byte (bit 0: the datapod takes client authentication and sign-on; bit 1: an
// interactive user, else the non-interactive one; bit 2: TLS capped at 1.2; bit 3: concurrent
// users), then records: a mode byte, a 16-bit big-endian length and that many bytes.
// Mode bits 0-3: 0 server reset (the bytes follow its packet id); 1 acknowledgement (plus the
// bytes as further ids); 2 the bytes as TLS plaintext; 3 key-method-2 message (options text up to
// the first NUL, the rest after it); 4 "PUSH_REPLY," and the bytes; 5 "OOB_MSG\n" and the bytes;
// 6 the bytes as one control packet's TLS records; 7 the bytes as a whole frame; 8 soft reset
// (key id from the first byte); 9 the next control packet is held back; 10 the last frame again;
// 11 the next frame is split (after the first byte's count); 12 the bytes as TLS plaintext in
// pieces of the first byte's size; 13 a longer wait for the tunnel. Bit 7: the packet carries the
// next key generation's id.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "config/client-auth-data_us/ClientAuthData.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/veyra_us/openvpn-comm/FakeDatapod.h"
#include "util/crypto_us/Cipher.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"
#include "veyra_us/openvpn-comm/TunnelThreads.h"

using namespace veyra;
using namespace veyra::openvpn;

namespace {

// The orchestrator's part as the agent wires it: the client-authentication answer goes to the
// client-authentication component.
class Delegate final : public TunnelDelegate {
public:
    void HandleCloudEvent(int, const util::AutoBuffer&) override {}
    int HandleClientAuthEvent(const std::string& response, uint32_t tunnelId, const std::string& name) override {
        std::stringstream stream(response);
        return static_cast<int>(m_clientAuth.HandleClientAuthResponse(stream, tunnelId, name));
    }
    bool IsShuttingDown() override { return false; }

private:
    config::ClientAuthData m_clientAuth;
};

class Manager final : public TunnelConnectionManager {
public:
    void HandleTunnelError(OpenVPNComm&, const boost::system::error_code&, int) override {}
    void SetTunnelMode(int, bool, int32_t) override {}
};

class Messages final : public SessionMessages {
public:
    explicit Messages(bool documents) : m_documents(documents) {}
    std::optional<std::string> GetClientAuthRequestXML(const std::string& clientAddress,
                                                       const std::string& token) override {
        if (!m_documents) return std::nullopt;
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?><ClientAuthRequest><client-ip>" + clientAddress +
               "</client-ip><bearer-token>fuzz-bearer</bearer-token><agent-session-token>" + token +
               "</agent-session-token></ClientAuthRequest>";
    }
    std::optional<std::string> GetUserSignedOnXML(const util::UserInfo& user, const std::string&, int) override {
        if (!m_documents) return std::nullopt;
        return "<UserSignedOn><user>" + user.GetName() + "</user></UserSignedOn>";
    }

private:
    bool m_documents;
};

int Accept(const fuzz::LoopbackListener& listener, int waitMs) {
    pollfd p{listener.Fd(), POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return -1;
    return listener.Accept();
}

void RunDatapod(int fd, const uint8_t* data, size_t size) {
    fuzz::FakeDatapod datapod(fd);
    datapod.Pump(1000);  // the tunnel's hard reset
    fuzz::FuzzRecords records(data, size);
    for (fuzz::FuzzRecord record; records.Next(record) && datapod.Alive();) {
        const uint8_t* body = record.data;
        const size_t length = record.size;
        const std::string text(reinterpret_cast<const char*>(body), length);
        datapod.UseWrongKey(record.mode & 0x80);
        int wait = 30;
        switch (record.mode & 0x0f) {
            case 0:
                datapod.SendServerReset(body, length);
                break;
            case 1:
                datapod.SendAck(body, length);
                wait = 3;
                break;
            case 2:
                datapod.SendTlsPlaintext(text);
                break;
            case 3: {
                const size_t nul = text.find('\0');
                const std::string options = text.substr(0, nul);
                const size_t rest = nul == std::string::npos ? length : nul + 1;
                datapod.SendKeyMethod2(options, body + rest, length - rest);
                break;
            }
            case 4:
                datapod.SendTlsPlaintext("PUSH_REPLY," + text + std::string(1, '\0'));
                break;
            case 5:
                datapod.SendTlsPlaintext("OOB_MSG\n" + text);
                break;
            case 6:
                datapod.SendRawControl(body, length);
                break;
            case 7:
                datapod.SendRawFrame(body, length);
                break;
            case 8:
                datapod.SendSoftReset(length > 0 ? body[0] : 1);
                break;
            case 9:
                datapod.HoldNext();
                wait = 0;
                break;
            case 10:
                datapod.Repeat();
                break;
            case 11:
                datapod.SplitNext(length > 0 ? body[0] : 1);
                wait = 0;
                break;
            case 12:
                if (length > 0) datapod.SendTlsPlaintext(text.substr(1), body[0] + 1u);
                break;
            case 13:
                wait = 200;
                break;
            default:
                datapod.SendTlsPlaintext(text);
                break;
        }
        datapod.UseWrongKey(false);
        if (wait > 0) datapod.Pump(wait);
    }
}

struct Fixture {
    Fixture() {
        settings->Set("tunnelConnectionTimeoutTCP", "5");
        context.delegate = std::make_shared<Delegate>();
        context.connectionManager = std::make_shared<Manager>();
        context.settings = settings;
        context.tls.serverNames = {fuzz::DatapodPki::kServerName};
        context.tls.caFile = fuzz::DatapodPki::Get().CaFile();
        info.useTcp = true;
        info.port = listener.Port();
        info.tcpEndpoints = {{util::IP::IpAddr_t(boost::asio::ip::make_address_v4("127.0.0.1")), listener.Port()}};
    }
    fuzz::LoopbackListener listener{false};
    std::shared_ptr<MapTunnelSettings> settings = std::make_shared<MapTunnelSettings>();
    TunnelContext context;
    VeyrConnectionInfo info;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    TunnelContext context = fixture.context;
    context.sessionMessages = std::make_shared<Messages>(flags & 1);
    context.tls.maxProtocolVersion = flags & 4 ? 0x0303 : 0;
    fixture.settings->Set("multipleConcurrentUsers", flags & 8 ? "true" : "false");
    auto user = flags & 2 ? std::make_shared<util::UserInfo>(1, "", "alice", "alice", true)
                          : std::make_shared<util::UserInfo>(0, "", "non-interactive-user", "root", false);
    user->SetSessionToken("fuzz-session-token");

    std::thread datapod([&] {
        const int fd = Accept(fixture.listener, 5000);
        if (fd >= 0) RunDatapod(fd, data + 1, size - 1);
    });
    auto tunnel = OpenVPNComm::CreateInstance(fixture.info, 0, context, std::make_shared<util::AES128Cipher>(), user);
    datapod.join();
    if (tunnel) {
        (void)tunnel->GetPushReplyConfig();
        (void)tunnel->GetStatusInputs();
        // VEYRA_FUZZ_VERBOSE shows how far each input took the tunnel (for writing seeds).
        static const bool verbose = std::getenv("VEYRA_FUZZ_VERBOSE") != nullptr;
        if (verbose)
            std::fprintf(stderr, "tunnel state %u, status %s, connected %d, soft resets %u\n", tunnel->GetState(),
                         tunnel->GetStatus().message().c_str(), tunnel->IsConnected() ? 1 : 0,
                         tunnel->SoftResetsCompleted());
    }
    tunnel.reset();
    // A tunnel last held by its own thread ends there a moment later: the next input, and the
    // program's exit, come after it (a thread that ran on past the exit would outlive OpenSSL).
    (void)TunnelThreads::WaitForAll(std::chrono::seconds(5));
    // A connection the datapod did not take is not left for the next input.
    for (int fd = Accept(fixture.listener, 0); fd >= 0; fd = Accept(fixture.listener, 0)) ::close(fd);
    return 0;
}
