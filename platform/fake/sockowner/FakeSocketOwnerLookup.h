#pragma once
// Socket owners set by the test; records every question as a line ("tcp 10.0.0.1:5000 -> 1.2.3.4:443").

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sockowner/SocketOwnerLookup.h"

namespace veyra::platform {

class FakeSocketOwnerLookup final : public SocketOwnerLookup {
public:
    [[nodiscard]] boost::system::error_code FindOwner(const SocketPair& pair, uint32_t& pid) const override;
    void SetOwner(const SocketPair& pair, uint32_t pid);
    std::vector<std::string> Requests() const;
    static std::string Describe(const SocketPair& pair);

private:
    mutable std::mutex m_mutex;
    std::map<std::string, uint32_t> m_owners;
    mutable std::vector<std::string> m_requests;
};

}  // namespace veyra::platform
