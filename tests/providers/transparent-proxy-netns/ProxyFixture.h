/*
 * Gives proxy tests six servers, three TCP and three UDP, and ties each port to one decision of
 * the bridge. SetUp checks the lab, starts the servers inside the server namespace and then
 * registers the decisions; a test afterwards sends traffic with Curl or Dig and compares the
 * address in the answer.
 */
#pragma once
// A transparent proxy in the client namespace of a lab: servers on fixed ports in the server
// namespace, decided by port through a scripted bridge.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include "PeerServers.h"
#include "ProxyNetnsFixture.h"

namespace veyra::provider {

using veyra::test::EnterNetns;
using veyra::test::NetnsLab;
using veyra::test::PeerServer;

// The last digit gives the decision for both protocols: 1 passes, 2 captures, 3 drops.
constexpr uint16_t kDirect = 8001, kTunnel = 8002, kBlock = 8003;
constexpr uint16_t kDnsDirect = 5301, kDnsTunnel = 5302, kDnsBlock = 5303;

// The servers of the decided ports in the server namespace, on top of the proxy's fixture.
class PortServersFixture : public test::ProxyNetnsFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_lab.Ok()) << "lab set-up failed";
        {
            // The guard is needed only while the servers bind; their sockets stay in this
            // namespace when the test thread returns to its own.
            EnterNetns inServer(m_lab.server.Path());
            ASSERT_TRUE(inServer.Ok());
            for (uint16_t port : {kDirect, kTunnel, kBlock})
                m_tcp.push_back(std::make_unique<PeerServer>(NetnsLab::kServer, port, false));
            for (uint16_t port : {kDnsDirect, kDnsTunnel, kDnsBlock})
                m_udp.push_back(std::make_unique<PeerServer>(NetnsLab::kServer, port, true));
        }
        for (auto& server : m_tcp) ASSERT_TRUE(server->Ok());
        for (auto& server : m_udp) ASSERT_TRUE(server->Ok());
        m_bridge.Decide(kDirect, test::Decision(config::eActionPassthru));
        m_bridge.Decide(kTunnel, test::Decision(config::eActionCapture));
        m_bridge.Decide(kBlock, test::Decision(config::eActionDrop));
        m_bridge.Decide(kDnsDirect, test::Decision(config::eActionPassthru));
        m_bridge.Decide(kDnsTunnel, test::Decision(config::eActionCapture));
        m_bridge.Decide(kDnsBlock, test::Decision(config::eActionDrop));
    }

    // The environment's proxy settings are overruled, so that the request really goes to the
    // server's address. The time limit ends a request that gets no answer.
    std::string Curl(uint16_t port, int& status) {
        return m_lab.InClient({"curl", "-s", "--noproxy", "*", "--max-time", "5",
                               "http://" + std::string(NetnsLab::kServer) + ":" + std::to_string(port) + "/"},
                              status);
    }
    // One try of two seconds without a change to TCP, so a dropped query fails quickly and a
    // single call sends no repeats.
    std::string Dig(uint16_t port, int& status) {
        return m_lab.InClient({"dig", "@" + std::string(NetnsLab::kServer), "-p", std::to_string(port), "+short",
                               "+tries=1", "+time=2", "+notcp", "lab.example", "A"},
                              status);
    }
    // What the client namespace holds of the interception.
    std::string Leftovers() {
        // The status is overwritten by each command and ignored. Error output is dropped, so a
        // table that does not exist simply adds nothing; callers search the joined text for names.
        int status = 0;
        std::string out = m_lab.InClient({"nft", "list", "tables"}, status);
        out += m_lab.InClient({"ip", "rule", "show"}, status);
        out += m_lab.InClient({"ip", "route", "show", "table", "100"}, status);
        out += m_lab.InClient({"ip", "-6", "route", "show", "table", "100"}, status);
        return out;
    }

    std::vector<std::unique_ptr<PeerServer>> m_tcp;
    std::vector<std::unique_ptr<PeerServer>> m_udp;
};

}  // namespace veyra::provider
