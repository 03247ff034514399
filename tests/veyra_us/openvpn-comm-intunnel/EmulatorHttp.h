/*
 * EmulatorPort wraps another ServiceHttp and hands on protocol, host and request unchanged,
 * putting the port given at construction in place of the one the caller asked for. The services
 * under test therefore run unmodified while their requests reach a server on a free port.
 */
#pragma once
// In-tunnel requests to the cloud emulator: the services' fixed ports 80 and 443 lead to the
// emulator's port on 127.0.0.1.

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "veyra_us/openvpn-comm/in-tunnel/ServiceHttpClients.h"

namespace veyra::openvpn::test {

class EmulatorPort final : public ServiceHttp {
public:
    EmulatorPort(std::shared_ptr<ServiceHttp> inner, uint16_t port) : m_inner(std::move(inner)), m_port(port) {}
    std::future<util::HttpResponse> InTunnel(util::HttpProtocol protocol, const std::string& host, uint16_t,
                                             util::HttpRequest request) override {
        // The caller's port stays an unnamed parameter: a request for 443 and one for 80 both
        // leave for m_port.
        return m_inner->InTunnel(protocol, host, m_port, std::move(request));
    }
    std::future<util::HttpResponse> Direct(util::HttpProtocol protocol, const std::string& host, uint16_t,
                                           util::HttpRequest request) override {
        return m_inner->Direct(protocol, host, m_port, std::move(request));
    }

private:
    std::shared_ptr<ServiceHttp> m_inner;
    uint16_t m_port;
};

}  // namespace veyra::openvpn::test
