#pragma once
// The agent's own packet path as the service wires it, driven by a benchmark: the TUN device the
// packet-tunnel provider opens (its reader and writer), the provider's packet evaluation, the
// in-process command channel between provider and core, and the tunnel client (with its NAT). The
// core's two hops (the interceptor comm's packet dispatch and the cloud events' inbound packets)
// are played by a small stand-in that forwards between the channel and the tunnel, as they do. Each
// connected tunnel gets the service's own tunnel services and packet hooks (made by the same code
// as in the service), which read the agent's preferences under VEYRA_ROOT.
// As in the service, the device reader and the tunnel's receive loop hand packets on in batches:
// the channel runs them on those threads while its queues are idle, and the tunnel sends a
// batch's datagrams with one sendmmsg.
//
// The TUN device is made inside a network namespace of the caller's choosing, so that a program
// there (iperf3) sends through it; the tunnel's own socket stays in the caller's namespace.

#include <memory>
#include <string>

namespace veyra::bench {

class ServicePathClient {
public:
    ServicePathClient();
    ~ServicePathClient();
    ServicePathClient(const ServicePathClient&) = delete;
    ServicePathClient& operator=(const ServicePathClient&) = delete;

    // Starts the provider with its device "interfaceName" in namespace "ns" (which must exist);
    // the device carries the provider's tunnel address and a route to the datapod's subnet.
    bool StartProvider(const std::string& ns, const std::string& interfaceName, const std::string& subnet);
    // Connects a tunnel to the stock server (proto "udp" or "tcp") with the CA in dir; replaces the
    // previous tunnel. False (and a line on stderr) when it does not connect.
    bool ConnectTunnel(const std::string& dir, const std::string& server, const std::string& proto);
    void DisconnectTunnel();
    void Stop();

    unsigned long long DroppedPackets() const;
    unsigned TunMtu() const;
    // The device's packets written, the writes that carried them and the reads it dropped, and the
    // tunnel's received UDP messages that the kernel had coalesced from several datagrams.
    std::string DeviceNote() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace veyra::bench
