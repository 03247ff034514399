// In-tunnel HTTPS against a real TLS server in a network namespace behind a device of its own: the
// socket is bound to the tunnel's interface, the connection goes to the address the routing engine
// knows for the service's host, and the certificate is checked against the host name, not that
// address. Needs root (namespace and veth pair, removed even when the test fails).
#include <gtest/gtest.h>
#include <unistd.h>

#include "ServicesFixture.h"
#include "netbind/InterfaceBinder.h"
#include "tests/util/http_us/PeerProcess.h"
#include "util/http_us/AsioHttpTransport.h"
#include "util/tls_us/ChildProcess.h"
#include "veyra_us/openvpn-comm/in-tunnel/ServiceHttpClients.h"

namespace veyra::openvpn::test {
namespace {

using veyra::test::ChildProcess;

// Runs a shell script; true when it succeeded.
bool Shell(const std::string& script) { return veyra::test::RunCommand({"/bin/sh", "-c", script}) == 0; }

// The certificate's DNS name, the routing entry and the requested host all use this one value;
// name verification succeeds only while they agree.
constexpr const char* kServiceHost = "pod.tunnel.test";

// A namespace whose veth peer holds the server address; the host side is the "tunnel interface".
class NetnsTlsServers {
public:
    // Makes the certificates, then the namespace and device pair, then starts the two servers. A
    // failing step records its error and returns without throwing, so the destructor still runs
    // and cleans up; the test has to check Ready().
    NetnsTlsServers() {
        // At most five digits, so names such as vtbh12345 stay within Linux's limit of 15
        // characters for an interface.
        const int n = static_cast<int>(::getpid() % 100000);
        const int octet = 10 + (::getpid() * 11) % 240;
        m_ns = "vtbt" + std::to_string(n);
        m_hostSide = "vtbh" + std::to_string(n);
        m_serverAddress = "10.251." + std::to_string(octet) + ".2";
        const std::string host = "10.251." + std::to_string(octet) + ".1";
        const std::string peer = "vtbp" + std::to_string(n);
        // One CA signs both server certificates, each valid for a single DNS name. The second is
        // thus trusted just like the first and can be refused only for its name.
        const std::string pki = R"(set -e
cd ')" + m_dir.Path() + R"('

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Tunnel Test CA" 2>/dev/null
issue() {
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 -extfile "$1.ext" 2>/dev/null
}
issue service )" + std::string(kServiceHost) +
                                R"(
issue other other.tunnel.test)";
        if (!Shell(pki)) {
            m_error = "openssl could not make the certificates";
            return;
        }
        // Set before the commands run: the script stops at its first failure, perhaps with the
        // namespace already made, and the destructor must then remove it.
        m_created = true;
        // A /30 network holds just two usable addresses, .1 for the host side and .2 for the
        // server. The peer is moved into the namespace before it gets its address, since moving a
        // device clears its addresses.
        const bool up = Shell("set -e; ip netns add " + m_ns + "; ip link add " + m_hostSide + " type veth peer name " +
                              peer + "; ip link set " + peer + " netns " + m_ns + "; ip addr add " + host + "/30 dev " +
                              m_hostSide + "; ip link set " + m_hostSide + " up; ip netns exec " + m_ns +
                              " ip addr add " + m_serverAddress + "/30 dev " + peer + "; ip netns exec " + m_ns +
                              " ip link set " + peer + " up; ip netns exec " + m_ns + " ip link set lo up");
        if (!up) {
            m_error = "the namespace could not be set up";
            return;
        }
        m_service = Start("service", 8443);
        m_other = Start("other", 8444);
        m_ready = m_service && m_other;
    }
    ~NetnsTlsServers() {
        // The servers run inside the namespace, so they are stopped before it is deleted.
        m_service.reset();
        m_other.reset();
        // The commands are separated by semicolons, so a device that was never created does not
        // keep the namespace from being deleted.
        if (m_created) Shell("ip link del " + m_hostSide + " 2>/dev/null; ip netns del " + m_ns + " 2>/dev/null");
    }
    bool Ready() const { return m_ready; }
    const std::string& Error() const { return m_error; }
    const std::string& HostSide() const { return m_hostSide; }
    const std::string& ServerAddress() const { return m_serverAddress; }
    std::string CaFile() const { return m_dir / "ca.pem"; }

private:
    // Returns null and sets the error if the server does not come up. Waiting for its ACCEPT line
    // means the port is listening before a client tries it. The -www option makes it answer
    // requests with a status page.
    std::unique_ptr<ChildProcess> Start(const std::string& certificate, int port) {
        auto process = std::make_unique<ChildProcess>(std::vector<std::string>{
            "ip", "netns", "exec", m_ns, "openssl", "s_server", "-accept", m_serverAddress + ":" + std::to_string(port),
            "-cert", m_dir / (certificate + ".pem"), "-key", m_dir / (certificate + ".key"), "-www"});
        if (!process->WaitForLine("ACCEPT")) {
            m_error = "s_server did not start";
            return nullptr;
        }
        return process;
    }

    veyra::test::TempDir m_dir;
    std::string m_ns, m_hostSide, m_serverAddress, m_error;
    bool m_created = false;
    bool m_ready = false;
    std::unique_ptr<ChildProcess> m_service, m_other;
};

struct HttpsCase {
    const char* name;
    bool bindToDevice;  // false: no tunnel interface known
    uint16_t port;      // 8443: the service's certificate; 8444: a certificate for another name
    bool answered;
};

class InTunnelHttpsNetnsTest : public ::testing::TestWithParam<HttpsCase>, public ServicesFixture {
protected:
    // Runs after a failed assertion or a skip too. Both settings are global to the process and
    // would otherwise reach later tests.
    void TearDown() override {
        platform::SetTunnelInterfaceName("");
        util::http::impl::AsioHttpsTransport::SetTrustedRootsFile("");
    }
};

TEST_P(InTunnelHttpsNetnsTest, TheServiceNameIsVerifiedOnTheTunnelInterface) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for the namespace";
    NetnsTlsServers servers;
    ASSERT_TRUE(servers.Ready()) << servers.Error();
    // The test CA is in no system store, so without this even the right certificate would be
    // refused. It has to be set before the request is made.
    util::http::impl::AsioHttpsTransport::SetTrustedRootsFile(servers.CaFile());
    platform::SetTunnelInterfaceName(GetParam().bindToDevice ? servers.HostSide() : "");
    // The routing engine knows the service's host at the server's address.
    interceptor->SetDomain(kServiceHost, {servers.ServerAddress()});
    // No EmulatorPort here: the port of the case is the one connected to, and it selects the
    // certificate.
    const auto http = MakeServiceHttp(interceptor, facts.tunnelId, nullptr);
    // Shared with the request, because the body is written while the transfer runs and read here
    // afterwards.
    auto body = std::make_shared<std::string>();
    auto future =
        http->InTunnel(util::HttpProtocol::https, kServiceHost, GetParam().port, util::HttpRequest("/", body));
    // Bounds the test, since get() alone would block for as long as no answer came.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const util::HttpResponse response = future.get();
    if (GetParam().answered) {
        EXPECT_FALSE(response.error) << response.error.message();
        EXPECT_EQ(response.status, 200);
        // The status page quotes the server's command line, so this text shows that the answer
        // came from the namespace.
        EXPECT_NE(body->find("s_server"), std::string::npos) << *body;
    } else {
        EXPECT_TRUE(response.error);
        EXPECT_NE(response.status, 200);
    }
}

// The second and third case each change one thing from the first, the interface or the
// certificate, so a failure points to that check. The names become part of the test names, where
// GoogleTest allows no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Requests, InTunnelHttpsNetnsTest,
                         ::testing::Values(HttpsCase{"ServiceCertificateOnTheDevice", true, 8443, true},
                                           HttpsCase{"NoTunnelInterface", false, 8443, false},
                                           HttpsCase{"CertificateForAnotherName", true, 8444, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veyra::openvpn::test
