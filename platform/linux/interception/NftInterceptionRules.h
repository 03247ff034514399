#pragma once
// Interception on nftables (through libnftables) and policy routing (over rtnetlink).

#include <string>

#include "interception/InterceptionRules.h"

namespace veyra::platform {

// The nftables script that replaces the table of the settings (usable with `nft -f -`).
std::string BuildInterceptionRuleset(const InterceptionSettings& settings);

class NftInterceptionRules final : public InterceptionRules {
public:
    [[nodiscard]] boost::system::error_code Apply(const InterceptionSettings& settings,
                                                  std::string& diagnostic) override;
    [[nodiscard]] boost::system::error_code Remove(const InterceptionSettings& settings) override;
    [[nodiscard]] std::optional<bool> InstalledFailClosed(const InterceptionSettings& settings) override;
};

}  // namespace veyra::platform
