#pragma once
// The pod details document: the pod host's answer naming the pod that serves a tunnel.

#include <boost/system/error_code.hpp>
#include <string>

#include "veyra_us/openvpn-comm/in-tunnel/TunnelRecords.h"

namespace veyra::openvpn {

// Reads the body strictly (no comments, no trailing commas, nesting at most 32). "status" and
// "source_ip" must be strings; the eight optional members are strings or null; other members are
// ignored. Any other kind, or a top level that is not an object, rejects the whole document with
// the generic invalid-argument error; `out` is then left unchanged.
[[nodiscard]] boost::system::error_code ReadPodDetails(const std::string& body, RTStatsComponent::PodStats& out);

}  // namespace veyra::openvpn
