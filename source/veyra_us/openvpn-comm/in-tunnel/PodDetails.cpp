/*
 * Turns the JSON text of a pod-details answer into a PodStats record. ReadPodDetails walks the
 * members of the top-level object, and ReadOptional handles the fields that may be null. The
 * result is built in a local record and moved out only at the end, so on an error the caller's
 * record is unchanged.
 */
#include "veyra_us/openvpn-comm/in-tunnel/PodDetails.h"

#include <boost/json.hpp>
#include <optional>

namespace veyra::openvpn {

namespace {

boost::system::error_code Invalid() {
    return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
}

// Null clears the field and counts as success; any other non-string returns false and leaves the
// field as it was.
bool ReadOptional(const boost::json::value& value, std::optional<std::string>& field) {
    if (value.is_null()) {
        field.reset();
        return true;
    }
    if (!value.is_string()) return false;
    field = std::string(value.as_string());
    return true;
}

}  // namespace

boost::system::error_code ReadPodDetails(const std::string& body, RTStatsComponent::PodStats& out) {
    boost::json::parse_options options;
    // Deeper nesting than this makes the parse fail, which the caller sees as invalid_argument.
    options.max_depth = 32;
    boost::system::error_code parseError;
    const boost::json::value document = boost::json::parse(body, parseError, {}, options);
    if (parseError || !document.is_object()) return Invalid();

    RTStatsComponent::PodStats record;
    for (const auto& member : document.as_object()) {
        const std::string_view key = member.key();
        const boost::json::value& value = member.value();
        std::optional<std::string>* optional = nullptr;
        // Unlike the optional fields, these two refuse null; if the key is absent, the field keeps
        // its default and the read still succeeds.
        if (key == "status" || key == "source_ip") {
            if (!value.is_string()) return Invalid();
            (key == "status" ? record.status : record.sourceIp) = std::string(value.as_string());
            continue;
        }
        if (key == "data_center")
            optional = &record.dataCenter;
        else if (key == "pod")
            optional = &record.pod;
        else if (key == "vip")
            optional = &record.vip;
        else if (key == "pod_ingress")
            optional = &record.podIngress;
        else if (key == "pod_egress_ip")
            optional = &record.podEgressIp;
        else if (key == "pod_egress_network")
            optional = &record.podEgressNetwork;
        else if (key == "speedtest_ip")
            optional = &record.speedtestIp;
        else if (key == "gcp_region")
            optional = &record.region;
        // An unknown key leaves the pointer null, so its value is ignored whatever its type.
        if (optional && !ReadOptional(value, *optional)) return Invalid();
    }
    out = std::move(record);
    return {};
}

}  // namespace veyra::openvpn
