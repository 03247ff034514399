#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "netbind/InterfaceBinder.h"

namespace veyra::platform {

// Records each binding as "bind <fd> to <ifname>". Interfaces named in the unknown set fail with
// "no such device", as the kernel answers for a missing interface.
class RecordingInterfaceBinder final : public InterfaceBinder {
public:
    [[nodiscard]] boost::system::error_code BindToInterface(int socket, const std::string& interfaceName) override;

    void SetUnknownInterfaces(std::set<std::string> names);
    std::vector<std::string> Calls() const;

private:
    mutable std::mutex m_mutex;
    std::set<std::string> m_unknown;
    std::vector<std::string> m_calls;
};

}  // namespace veyra::platform
