#pragma once
// The DNS servers the machine itself sends its lookups to: the name servers of the resolver's
// configuration (/etc/resolv.conf) and, where that names the local stub of systemd-resolved, the
// upstream servers resolved forwards to. An answer from one of them is what the machine's own
// lookups get; an answer from any other server is only what one application chose to ask.

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <vector>

namespace veyra::platform {

class SystemResolvers {
public:
    virtual ~SystemResolvers() = default;
    // The servers as the machine uses them now, in the configuration's order, each once; a changed
    // configuration is taken within a few seconds.
    virtual std::vector<boost::asio::ip::address> Servers() = 0;
    // Whether the machine sends its lookups to this server (an IPv4 address written as
    // ::ffff:a.b.c.d is that IPv4 address; an IPv6 scope is not compared). Cheap enough to ask for
    // every DNS answer, from any thread.
    virtual bool IsSystemResolver(const boost::asio::ip::address& server) = 0;
};

// The process-wide view: the system's (resolv.conf) unless a test installed another.
std::shared_ptr<SystemResolvers> GetSystemResolvers();
void SetSystemResolvers(std::shared_ptr<SystemResolvers> resolvers);  // null restores the system's

// The address in the form the servers are compared in: IPv4 for an IPv4-mapped IPv6 address, no
// IPv6 scope.
inline boost::asio::ip::address PlainResolverAddress(const boost::asio::ip::address& address) {
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
        return boost::asio::ip::address_v6(v6.to_bytes());
    }
    return address;
}

}  // namespace veyra::platform
