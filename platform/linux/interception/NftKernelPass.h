#pragma once
// The nftables text of the kernel pass: its sets and the chain that consults them, the commands
// that add and remove learned addresses, and the reading of a set's listing.

#include <string>
#include <vector>

#include "interception/KernelPassMerge.h"

namespace veyra::platform::nft {

// The sets' declarations inside the table block (the policy elements and the learned ones given).
std::string KernelPassSets(const InterceptionSettings& settings, const std::vector<LearnedAddress>& learned);
// The chain "kernel_pass", jumped to for every new flow not yet decided; accepts what it passes.
std::string KernelPassChain(const InterceptionSettings& settings);
// The set that holds a learned address of this kind, by the address's family; empty when the
// address is not one.
std::string LearnedSetFor(const std::string& address, bool toProxy);
// The learned sets of a kind, both families.
std::vector<std::string> LearnedSets(bool toProxy);
// The policy sets: name, and what of the kernel pass it holds.
enum class PolicySet { eProxy4, eProxy6, ePass4, ePass6, eTcpPorts, eUdpPorts };
std::vector<std::pair<std::string, PolicySet>> PolicySets();
// The elements of one set's listing ("list set ..."), each its first word and, for an element with
// a time-out, what is left of it in seconds (rounded up; 0 for none).
struct ListedElement {
    std::string value;
    uint32_t seconds = 0;
};
std::vector<ListedElement> ParseSetElements(const std::string& listing);
// "10.0.0.0/8" or "10.0.0.1" (a single address is its full prefix) into a network; false when
// it is a range that is no prefix.
bool ParseNetwork(const std::string& text, PassNetwork& network);
// "1-52" or "80".
bool ParsePorts(const std::string& text, PortRange& range);

}  // namespace veyra::platform::nft
