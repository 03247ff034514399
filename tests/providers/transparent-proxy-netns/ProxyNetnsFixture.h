#pragma once
// The transparent proxy in the lab's client namespace: a scripted bridge, the real nftables
// interception under a table of the tests' own, and start and stop inside the namespace (the
// provider's threads and sockets stay there).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "../flow-core/FakeFlowBridge.h"
#include "NetnsLab.h"
#include "linux/interception/NftInterceptionRules.h"
#include "providers/transparent-proxy/TransparentProxyProvider.h"

namespace veyra::provider::test {

class ProxyNetnsFixture : public ::testing::Test {
protected:
    static constexpr uint32_t kAgentMark = 0x5a;

    // withTunnel false: no tunnel interface is ever found.
    TransparentProxyProvider::Dependencies Deps(bool withTunnel = true) {
        TransparentProxyProvider::Dependencies deps;
        deps.bridge = &m_bridge;
        deps.rules = std::make_shared<platform::NftInterceptionRules>();
        const std::optional<std::string> tun =
            withTunnel ? std::optional<std::string>(m_lab.clientTun) : std::optional<std::string>();
        deps.resolvedTunnelInterface = [tun] { return tun; };
        deps.storedTunnelInterface = deps.resolvedTunnelInterface;
        deps.failOpen = [this] { return m_failOpen.load(); };
        deps.interception.tableName = "veyra_tproxy_test";
        deps.interception.agentMark = kAgentMark;
        return deps;
    }
    boost::system::error_code Start(TransparentProxyProvider& provider) {
        veyra::test::EnterNetns inClient(m_lab.client.Path());
        if (!inClient.Ok()) return boost::system::errc::make_error_code(boost::system::errc::operation_not_permitted);
        return provider.StartProxy();
    }
    void Stop(TransparentProxyProvider& provider) {
        veyra::test::EnterNetns inClient(m_lab.client.Path());
        provider.StopProxy(0);
    }

    veyra::test::NetnsLab m_lab;
    FakeFlowBridge m_bridge;
    std::atomic<bool> m_failOpen{true};
};

}  // namespace veyra::provider::test
