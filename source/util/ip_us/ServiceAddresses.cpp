/*
 * Tests an address against the service constants and lists them as numbers or dotted text. The
 * lists are built anew on each call from the same constants the test uses, so a changed constant
 * reaches all of them.
 */
#include "util/ip_us/ServiceAddresses.h"

#include <boost/asio/ip/address_v4.hpp>

#include "util/ip_us/IpAddr.h"

namespace veyra::util::IP {

bool IsServiceAddr(const IpAddr_t& address) {
    if (!address.address.is_v4()) return false;
    const uint32_t value = address.address.to_v4().to_uint();
    for (uint32_t single : kServiceSingleAddresses) {
        if (value == single) return true;
    }
    return value - kServiceRunStart < kServiceRunLength;
}

std::vector<std::string> PacServiceAddressTexts() {
    std::vector<std::string> texts;
    const auto add = [&texts](uint32_t value) { texts.push_back(boost::asio::ip::address_v4(value).to_string()); };
    for (uint32_t single : kServiceSingleAddresses) add(single);
    add(kServicePacOnlyAddress);
    for (uint32_t i = 0; i < kServiceRunLength; ++i) add(kServiceRunStart + i);
    return texts;
}

std::vector<uint32_t> ServiceAddrs() {
    std::vector<uint32_t> addresses(std::begin(kServiceSingleAddresses), std::end(kServiceSingleAddresses));
    for (uint32_t i = 0; i < kServiceRunLength; ++i) addresses.push_back(kServiceRunStart + i);
    return addresses;
}

}  // namespace veyra::util::IP
