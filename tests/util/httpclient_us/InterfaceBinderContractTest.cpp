// The same expectations of the Linux interface binder and of its fake.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "fake/netbind/RecordingInterfaceBinder.h"
#include "linux/netbind/SocketInterfaceBinder.h"

namespace veyra::platform {
namespace {

class Socket {
public:
    // The socket is never connected, since setting and reading a device binding needs no more than
    // an open descriptor.
    Socket() : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {}
    ~Socket() { ::close(m_fd); }
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

enum class Kind { Linux, Fake };

class InterfaceBinderContractTest : public ::testing::TestWithParam<Kind> {
protected:
    std::shared_ptr<InterfaceBinder> Make() {
        // The Linux kind returns before m_fake is set, so m_fake is null there and may be read
        // only after checking for Kind::Fake.
        if (GetParam() == Kind::Linux) return std::make_shared<SocketInterfaceBinder>();
        auto fake = std::make_shared<RecordingInterfaceBinder>();
        // The fake has to be told which name counts as missing. It is the name
        // AMissingInterfaceIsNoSuchDevice asks for, and the Linux run relies on the machine having
        // no such interface.
        fake->SetUnknownInterfaces({"veyr-none0"});
        m_fake = fake;
        return fake;
    }
    std::shared_ptr<RecordingInterfaceBinder> m_fake;
};

TEST_P(InterfaceBinderContractTest, BindsToAnExistingInterface) {
    auto binder = Make();
    Socket socket;
    EXPECT_FALSE(binder->BindToInterface(socket.Fd(), "lo"));
    if (GetParam() == Kind::Linux) {
        char name[IFNAMSIZ] = {};
        socklen_t length = sizeof name;
        // Reads the binding back from the kernel, so a binder that reported success without
        // setting the option would fail here.
        ASSERT_EQ(::getsockopt(socket.Fd(), SOL_SOCKET, SO_BINDTODEVICE, name, &length), 0);
        EXPECT_STREQ(name, "lo");
    } else {
        // Comparing the whole list also rules out a second call or another descriptor.
        EXPECT_EQ(m_fake->Calls(), std::vector<std::string>{"bind " + std::to_string(socket.Fd()) + " to lo"});
    }
}

TEST_P(InterfaceBinderContractTest, AMissingInterfaceIsNoSuchDevice) {
    auto binder = Make();
    Socket socket;
    EXPECT_EQ(binder->BindToInterface(socket.Fd(), "veyr-none0"),
              boost::system::error_code(ENODEV, boost::system::system_category()));
}

INSTANTIATE_TEST_SUITE_P(Binders, InterfaceBinderContractTest, ::testing::Values(Kind::Linux, Kind::Fake),
                         [](const auto& info) { return info.param == Kind::Linux ? "Linux" : "Fake"; });

TEST(SocketInterfaceBinderTest, RefusesNamesTheKernelCannotTake) {
    SocketInterfaceBinder binder;
    Socket socket;
    const auto invalid = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    // For SO_BINDTODEVICE an empty name removes a binding, so it has to be refused instead of
    // passed on.
    EXPECT_EQ(binder.BindToInterface(socket.Fd(), ""), invalid);
    // IFNAMSIZ counts the terminating NUL, so a name of exactly IFNAMSIZ characters is one too
    // long.
    EXPECT_EQ(binder.BindToInterface(socket.Fd(), std::string(IFNAMSIZ, 'x')), invalid);
}

}  // namespace
}  // namespace veyra::platform
