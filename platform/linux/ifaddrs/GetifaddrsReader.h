#pragma once

#include "ifaddrs/InterfaceAddressReader.h"

namespace veyra::platform {

// Interface addresses from getifaddrs(3).
class GetifaddrsReader final : public InterfaceAddressReader {
public:
    boost::system::error_code Read(std::vector<InterfaceAddress>& addresses) override;
};

}  // namespace veyra::platform
