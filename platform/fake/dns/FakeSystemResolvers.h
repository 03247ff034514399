/*
 * Answers resolver questions from a list the test supplies. Addresses pass through
 * PlainResolverAddress both when stored and when asked about, so plain equality is enough to match
 * them.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "dns/SystemResolvers.h"

namespace veyra::platform {

// The machine's resolvers as the test sets them (taken at once); each question is recorded as a
// line: "servers", or "is <address>".
class FakeSystemResolvers final : public SystemResolvers {
public:
    std::vector<boost::asio::ip::address> Servers() override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("servers");
        return m_servers;
    }
    bool IsSystemResolver(const boost::asio::ip::address& server) override {
        const auto plain = PlainResolverAddress(server);
        std::lock_guard lock(m_mutex);
        m_calls.push_back("is " + plain.to_string());
        return std::find(m_servers.begin(), m_servers.end(), plain) != m_servers.end();
    }
    // Addresses as text ("198.51.100.2", "2001:db8::53").
    void SetServers(const std::vector<std::string>& servers) {
        // Parsed into a local list first: make_address throws on malformed text, and the previous
        // servers then stay in place.
        std::vector<boost::asio::ip::address> parsed;
        for (const auto& text : servers) {
            const auto address = PlainResolverAddress(boost::asio::ip::make_address(text));
            if (std::find(parsed.begin(), parsed.end(), address) == parsed.end()) parsed.push_back(address);
        }
        std::lock_guard lock(m_mutex);
        m_servers = std::move(parsed);
    }
    std::vector<std::string> Calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<boost::asio::ip::address> m_servers;
    std::vector<std::string> m_calls;
};

}  // namespace veyra::platform
