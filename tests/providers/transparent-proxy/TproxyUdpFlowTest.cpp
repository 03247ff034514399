// Answers to intercepted UDP flows leave from the address the application sent to; flows that
// talk to the same remote endpoint share one such socket, closed with the last of them.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "providers/transparent-proxy/TproxyUdpFlow.h"

namespace veyra::provider {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

TEST(TproxyUdpFlowTest, FlowsToOneServerShareTheSocketTheirAnswersLeaveFrom) {
    asio::io_context context;
    auto shared = std::make_shared<ReplySockets>(context.get_executor(), 0);
    udp::socket first(context, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket second(context, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The server the applications asked: an address of this machine the test does not use.
    const udp::endpoint server(asio::ip::make_address("127.0.0.9"), 5353);
    auto one = std::make_shared<TproxyUdpFlow>(context.get_executor(), first.local_endpoint(), shared, nullptr);
    auto two = std::make_shared<TproxyUdpFlow>(context.get_executor(), second.local_endpoint(), shared, nullptr);
    int written = 0;
    for (auto& flow : {one, two})
        flow->writeDatagrams(Bytes{'o', 'k'}, server, [&](const boost::system::error_code& error) {
            EXPECT_FALSE(error);
            ++written;
        });
    EXPECT_EQ(written, 2);
    EXPECT_EQ(shared->Count(), 1u);
    for (udp::socket* application : {&first, &second}) {
        char answer[8] = {};
        udp::endpoint from;
        EXPECT_EQ(application->receive_from(asio::buffer(answer), from), 2u);
        EXPECT_EQ(from, server) << "the answer must come from the server the application asked";
    }
    one->close({});
    EXPECT_EQ(shared->Count(), 1u);  // still used by the other flow
    two->close({});
    boost::system::error_code error;
    EXPECT_FALSE(shared->For(udp::endpoint(asio::ip::make_address("127.0.0.10"), 53), error) == nullptr) << error;
    EXPECT_EQ(shared->Count(), 1u) << "the unused socket was not let go";
}

}  // namespace
}  // namespace veyra::provider
