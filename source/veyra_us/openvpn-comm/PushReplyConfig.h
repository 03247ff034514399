#pragma once
// The server's push reply and the three options the agent acts on: keepalive interval,
// dead-peer timeout and the agent's address in the tunnel. Every other option is ignored.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

namespace veyra::openvpn {

class PushReplyConfig {
public:
    PushReplyConfig() = default;

    // Stores the text and parses it over the current values; returns the parse result.
    [[nodiscard]] boost::system::error_code Load(const std::string& text);
    [[nodiscard]] boost::system::error_code ParseString();

    const std::string& GetText() const { return m_text; }
    uint32_t GetPing() const { return m_ping; }
    uint32_t GetPingRestart() const { return m_pingRestart; }
    const std::string& GetIfconfigAddress() const { return m_ifconfigAddress; }

private:
    std::string m_text;
    uint32_t m_ping = 60;
    uint32_t m_pingRestart = 300;
    std::string m_ifconfigAddress;
    boost::system::error_code m_error;
};

}  // namespace veyra::openvpn
