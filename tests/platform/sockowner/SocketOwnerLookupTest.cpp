#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <memory>

#include "fake/sockowner/FakeSocketOwnerLookup.h"
#include "linux/sockowner/SockDiagOwnerLookup.h"

namespace veyra::platform {
namespace {

namespace ip = boost::asio::ip;

// The same contract for the kernel lookup and the fake: a real connected socket pair on loopback
// is owned by this process; a pair with no socket is ENOENT.
class SocketOwnerContract : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        acceptor =
            std::make_unique<ip::tcp::acceptor>(io, GetParam() ? ip::tcp::endpoint(ip::address_v6::loopback(), 0)
                                                               : ip::tcp::endpoint(ip::address_v4::loopback(), 0));
        client = std::make_unique<ip::tcp::socket>(io);
        client->connect(acceptor->local_endpoint());
        server = std::make_unique<ip::tcp::socket>(acceptor->accept());
        pair.protocol = 6;
        pair.localAddress = client->local_endpoint().address();
        pair.localPort = client->local_endpoint().port();
        pair.remoteAddress = client->remote_endpoint().address();
        pair.remotePort = client->remote_endpoint().port();
        fake.SetOwner(pair, static_cast<uint32_t>(::getpid()));
    }
    boost::asio::io_context io;
    std::unique_ptr<ip::tcp::acceptor> acceptor;
    std::unique_ptr<ip::tcp::socket> client, server;
    SocketPair pair;
    FakeSocketOwnerLookup fake;
    SockDiagOwnerLookup kernel;
};

TEST_P(SocketOwnerContract, ConnectedLoopbackSocketIsOurs) {
    for (const SocketOwnerLookup* lookup :
         {static_cast<const SocketOwnerLookup*>(&kernel), static_cast<const SocketOwnerLookup*>(&fake)}) {
        uint32_t pid = 0;
        ASSERT_FALSE(lookup->FindOwner(pair, pid));
        EXPECT_EQ(pid, static_cast<uint32_t>(::getpid()));
        SocketPair other = pair;
        other.remotePort = static_cast<uint16_t>(pair.remotePort == 1 ? 2 : 1);
        pid = 7;
        EXPECT_EQ(lookup->FindOwner(other, pid), boost::system::error_code(ENOENT, boost::system::system_category()));
        EXPECT_EQ(pid, 7u);
    }
    EXPECT_EQ(fake.Requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Families, SocketOwnerContract, ::testing::Values(false, true));

// A UDP socket is found by the datagram it sends: bound only (as most resolvers' sockets are) or
// connected to the address it sends to.
TEST(SockDiagOwnerLookupTest, UdpSocketsAreFoundByWhereTheySend) {
    boost::asio::io_context io;
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected" : "bound only");
        ip::udp::socket socket(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
        const ip::udp::endpoint destination(ip::make_address("127.0.0.53"), 53);
        if (connected) socket.connect(destination);
        SocketPair pair;
        pair.protocol = 17;
        pair.localAddress = socket.local_endpoint().address();
        pair.localPort = socket.local_endpoint().port();
        pair.remoteAddress = destination.address();
        pair.remotePort = destination.port();
        uint32_t pid = 0;
        ASSERT_FALSE(SockDiagOwnerLookup().FindOwner(pair, pid));
        EXPECT_EQ(pid, static_cast<uint32_t>(::getpid()));
    }
}

TEST(SockDiagOwnerLookupTest, ASocketBoundToADeviceIsFoundUnderThatDevice) {
    // A socket bound to a device (as every socket that sends into the tunnel device is) is known
    // to the kernel's exact lookup only together with the device.
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    ip::tcp::socket client(io);
    client.open(ip::tcp::v4());
    const char device[] = "lo";
    if (::setsockopt(client.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device, sizeof device) != 0)
        GTEST_SKIP() << "SO_BINDTODEVICE refused";
    client.connect(acceptor.local_endpoint());
    SocketPair pair;
    pair.localAddress = client.local_endpoint().address();
    pair.localPort = client.local_endpoint().port();
    pair.remoteAddress = client.remote_endpoint().address();
    pair.remotePort = client.remote_endpoint().port();
    const SockDiagOwnerLookup kernel;
    uint32_t pid = 0;
    EXPECT_EQ(kernel.FindOwner(pair, pid), boost::system::error_code(ENOENT, boost::system::system_category()));
    pair.interfaceIndex = ::if_nametoindex("lo");
    ASSERT_FALSE(kernel.FindOwner(pair, pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(::getpid()));
}

}  // namespace
}  // namespace veyra::platform
