/*
 * Converts between the client-context and whoami JSON texts and plain structs, and supplies the
 * machine and configuration values such a document needs. Writing and reading are free functions
 * without shared state. The system adapter fetches its values anew on each call, from the tunnel
 * settings, the geolocation callback or the system utilities, and reports failed system lookups as
 * error codes.
 */
#include "veyra_us/openvpn-comm/in-tunnel/ClientContextDocument.h"

#include <algorithm>
#include <boost/json.hpp>

#include "util/ip_us/IpAddr.h"
#include "util/outbound_us/OutboundAddressSignaler.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "veyra_us/openvpn-comm/TunnelInterfaces.h"

namespace veyra::openvpn {

std::string WriteClientContextJson(const ClientContextData& data) {
    // A boost::json object keeps insertion order, so the order of these assignments is the order
    // in the text.
    boost::json::object doc;
    doc["tenant-id"] = data.tenantId;
    doc["user-id"] = data.userId;
    doc["client-ip"] = data.clientIp;
    doc["device-id"] = data.deviceId;
    doc["device-name"] = data.deviceName;
    doc["device-type"] = data.deviceType;
    if (data.deviceTags) doc["device-tags"] = *data.deviceTags;
    doc["agent-type"] = data.agentType;
    doc["os"] = data.os;
    doc["client-sw"] = data.clientSw;
    // A geo value with none of its three parts set still writes an empty "geo" object; only an
    // absent one drops the member.
    if (data.geo) {
        boost::json::object geo;
        if (data.geo->countryCode) geo["countryCode"] = *data.geo->countryCode;
        if (data.geo->regionCode) geo["regionCode"] = *data.geo->regionCode;
        if (data.geo->city) geo["city"] = *data.geo->city;
        doc["geo"] = std::move(geo);
    }
    return boost::json::serialize(doc);
}

boost::system::error_code ReadWhoamiDocument(const std::string& text, WhoamiDocument& out) {
    const auto invalid = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    boost::json::parse_options options;
    // Bounds the nesting, so deeper text fails in the parser with an error code.
    options.max_depth = 32;
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(text, ec, {}, options);
    if (ec || !value.is_object()) return invalid;
    // Filled locally and moved to `out` at the end, so a document rejected halfway, say for groups
    // ["a", 5], leaves the caller's value untouched.
    WhoamiDocument doc;
    const auto& object = value.as_object();
    if (const auto* user = object.if_contains("user-id")) {
        if (!user->is_string()) return invalid;
        doc.user = std::string(user->as_string());
    }
    // A missing member is accepted, but one present as null is not an array and fails the whole
    // read.
    if (const auto* groups = object.if_contains("groups")) {
        if (!groups->is_array()) return invalid;
        for (const auto& group : groups->as_array()) {
            if (!group.is_string()) return invalid;
            doc.groups.emplace_back(group.as_string());
        }
    }
    out = std::move(doc);
    return {};
}

namespace {

class SystemClientContext final : public ClientContextSystem {
public:
    SystemClientContext(std::shared_ptr<TunnelSettings> settings, std::function<std::optional<ClientContextGeo>()> geo)
        : m_settings(std::move(settings)), m_geo(std::move(geo)) {}
    // The default is the largest 32-bit value, so a missing ID stays distinct from a configured 0.
    uint32_t CustomerId() override { return m_settings->GetU32("custID", 4294967295u); }
    std::string MachineId() override { return m_settings->GetString("machineID", ""); }
    std::optional<std::string> DeviceTags() override {
        std::string tags = m_settings->GetString("deviceTags", "");
        if (tags.empty()) return std::nullopt;
        // Every colon is replaced: "a:b:c" becomes "a,b,c".
        std::replace(tags.begin(), tags.end(), ':', ',');
        return tags;
    }
    // An empty callback counts as no geolocation; calling it unchecked would throw
    // std::bad_function_call.
    std::optional<ClientContextGeo> Geo() override { return m_geo ? m_geo() : std::nullopt; }
    boost::system::error_code OutboundAddressFor(const std::string& host, std::string& address) override {
        boost::system::error_code ec;
        const util::IP::IpAddr_t outbound = util::GetOutboundAddressForHost(host, ec);
        // On a failed lookup `address` keeps its old value.
        if (ec) return ec;
        address = util::IP::IpAddrToString(outbound);
        // An address without a text form is reported as an error, so success always means a
        // non-empty string; `address` is already overwritten with the empty text here.
        if (address.empty()) return boost::system::errc::make_error_code(boost::system::errc::network_unreachable);
        return {};
    }
    boost::system::error_code ComputerName(std::string& name) override { return util::GetComputerName(name); }
    boost::system::error_code OsName(std::string& name) override { return util::GetOSName(name); }
    boost::system::error_code ProcessorArchitecture(std::string& name) override {
        return util::GetProcessorArchitectureName(name);
    }
    boost::system::error_code OsVersion(std::string& version) override { return util::GetOSVersion(version); }
    std::string AgentVersion() override { return VEYRA_AGENT_VERSION; }

private:
    // Shared ownership keeps the settings alive as long as this object.
    std::shared_ptr<TunnelSettings> m_settings;
    std::function<std::optional<ClientContextGeo>()> m_geo;
};

}  // namespace

std::shared_ptr<ClientContextSystem> MakeSystemClientContext(std::shared_ptr<TunnelSettings> settings,
                                                             std::function<std::optional<ClientContextGeo>()> geo) {
    return std::make_shared<SystemClientContext>(std::move(settings), std::move(geo));
}

}  // namespace veyra::openvpn
