// The walk over one lookup answer: each member in name order, by its rule or as a property.
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/json.hpp>

#include "logging/TraceLog.h"
#include "util/http_us/HttpTypes.h"
#include "veyra_us/tolk-comm/TolkResponseFormat.h"

namespace veyra {

namespace js = boost::json;

namespace {

// The outer text is depth 0, so documents nested at depths 1 to 4 are read, and one found inside
// depth 4 is refused. MaskObject stops at the same bound, which keeps the logged form in step with
// what is parsed.
constexpr int kMaxUnparsedDepth = 4;

// Turns an array or object property back into one js::value, so that the converters, which take
// plain JSON, can be reused. The returned reference points at holder, so the caller must keep
// holder alive while using it. Both kinds are accepted here, so callers run Expect first to insist
// on one of them.
const js::value& Json(const TolkPropertyValue& value, js::value& holder) {
    if (const auto* a = std::get_if<js::array>(&value)) {
        holder = *a;
        return holder;
    }
    if (const auto* o = std::get_if<TolkJsonObject>(&value)) {
        js::object object;
        for (const auto& [name, member] : *o) object[name] = member;
        holder = std::move(object);
        return holder;
    }
    throw std::invalid_argument("value has the wrong kind");
}

// Gives a reference into value without copying. A mismatch throws, and the handler in
// ParseDocument then skips just that member.
template <typename Alternative>
const Alternative& Expect(const TolkPropertyValue& value) {
    const auto* v = std::get_if<Alternative>(&value);
    if (!v) throw std::invalid_argument("value has the wrong kind");
    return *v;
}

// Declared ahead because HandleMember and ParseDocument call each other for nested documents.
boost::system::error_code ParseDocument(const std::string& text, TolkParseTargets& targets,
                                        const TolkParseContext& context, int depth);

void HandleMember(const std::string& name, const TolkPropertyValue& value, TolkParseTargets& targets,
                  const TolkParseContext& context, int depth) {
    js::value holder;
    if (name == "connectList") {
        Expect<js::array>(value);
        // Every entry is converted before the target list is touched, so one malformed entry drops
        // the whole member. An entry whose address can't be parsed is milder:
        // GetConnectListFromJsonVector skips that entry and keeps the rest.
        std::vector<TolkConnectListEntry> entries;
        for (const auto& element : Json(value, holder).get_array()) entries.push_back(ToConnectListEntry(element));
        GetConnectListFromJsonVector(entries, targets.connectList);
        if (targets.connectList.empty()) VEYRA_TRACE(logging::eLogWarning, "Empty connect list");
    } else if (name == "sysConfig") {
        Expect<TolkJsonObject>(value);
        // The complete sysConfig is converted first, so a wrong kind in any of its lists throws
        // before a target changes.
        const TolkSysConfig config = ToSysConfig(Json(value, holder));
        // Other platform codes give a null pointer, which must be tested before the comparison
        // below, since comparing a std::string with null is undefined. The match is exact and
        // case-sensitive.
        const char* mine = context.platformCode == 0 ? "WIN" : context.platformCode == 1 ? "MAC" : nullptr;
        for (const auto& item : config.veyraConfig)
            if (mine && item.osType == mine)
                AddLatestVersionInfoToTolkMap(item, targets.properties, context.tamperProtection);
        targets.disableReasons = config.disableReasons;
    } else if (name == "geo") {
        Expect<TolkJsonObject>(value);
        targets.geo = ToGeoStruct(Json(value, holder));
    } else if (name == "disabledAgents") {
        std::map<std::string, TolkTimePoint> agents;
        // Filled in a local map and moved at the end, so one bad time throws and leaves the
        // previous disabledAgents in place.
        for (const auto& [machine, time] : Expect<TolkJsonObject>(value)) agents[machine] = util::ParseIsoUtcTime(time);
        targets.disabledAgents = std::move(agents);
    } else if (name == "forwardPorts") {
        std::vector<uint32_t> ports;
        for (const auto& element : Expect<js::array>(value)) {
            // Boost.JSON may hold an integer as signed or unsigned, so both kinds are checked
            // before the cast. 4294967295 is accepted; -1, 4294967296 and 1.5 throw, and the
            // earlier port list then stays.
            if (element.is_int64() && element.get_int64() >= 0 && element.get_int64() <= 0xFFFFFFFFll)
                ports.push_back(static_cast<uint32_t>(element.get_int64()));
            else if (element.is_uint64() && element.get_uint64() <= 0xFFFFFFFFull)
                ports.push_back(static_cast<uint32_t>(element.get_uint64()));
            else
                throw std::invalid_argument("forward port is not an unsigned 32-bit integer");
        }
        targets.forwardPorts = std::move(ports);
    } else if (name == "uninstallToken") {
        std::vector<std::string> token;
        for (const auto& element : Expect<js::array>(value)) {
            if (!element.is_string()) throw std::invalid_argument("uninstall token element is not a string");
            token.emplace_back(element.get_string());
        }
        targets.uninstallToken = std::move(token);
    } else if (name == "runSpeedtest") {
        Expect<TolkJsonObject>(value);
        targets.speedtest = ToSpeedtestRequest(Json(value, holder));
    } else if (name == "unparsedProperties") {
        // The member is a string that itself holds a JSON document. Its members go into the same
        // targets, so an inner value can replace one set by an outer name sorting earlier, and
        // outer names sorting later can replace inner ones.
        const auto& inner = Expect<std::string>(value);
        if (depth >= kMaxUnparsedDepth) throw std::invalid_argument("unparsedProperties nested too deeply");
        (void)ParseDocument(inner, targets, context, depth + 1);  // logs its own failure
    } else if (name == "bt" || name == "et") {
        // Secrets: kept apart from the cloud properties.
        if (auto text = TolkPropertyToText(value))
            (name == "bt" ? targets.bearerToken : targets.enrollmentToken) = *text;
    } else if (auto text = TolkPropertyToText(value)) {
        // Doubles, times, arrays and objects under a name with no rule have no text form and are
        // left out.
        targets.properties[name] = *text;
    }
}

boost::system::error_code ParseDocument(const std::string& text, TolkParseTargets& targets,
                                        const TolkParseContext& context, int depth) {
    std::map<std::string, std::optional<TolkPropertyValue>> document;
    try {
        // A syntax error, or a root that isn't an object, is found here before any target is
        // touched. The text is logged through MaskTolkText because it may carry tokens.
        document = util::json::PropertyDocumentFromString(text);
    } catch (const std::exception&) {
        const boost::system::error_code ec(EINVAL, boost::system::generic_category());
        VEYRA_TRACE(logging::eLogError, "Error: Parsing the Tolk string %s failed with code %d - %s",
                    MaskTolkText(text).c_str(), ec.value(), ec.message().c_str());
        return ec;
    }
    for (const auto& [name, value] : document) {
        if (!value) continue;  // null neither sets nor clears
        // Each member has its own handler, so a bad one is logged and the rest still apply. The
        // result is therefore success whenever the document itself could be read, even if members
        // or nested documents failed.
        try {
            HandleMember(name, *value, targets, context, depth);
        } catch (const std::exception& e) {
            VEYRA_TRACE(logging::eLogError, "Error parsing value for key %s (%s)", name.c_str(), e.what());
        }
    }
    return {};
}

// Masks the secret members of one object; returns true when the object is a document.
void MaskObject(js::object& object, int depth) {
    // Works in place and recurses only into unparsedProperties; the other keys are matched at the
    // top level of each document.
    for (auto& member : object) {
        const std::string_view key = member.key();
        js::value& v = member.value();
        if ((key == "bt" || key == "et") && !v.is_null()) {
            v = kTolkSecretMask;
        } else if (key == "uninstallToken" && v.is_array()) {
            // Masking element by element keeps the array's length visible in the log while hiding
            // its contents.
            for (auto& element : v.get_array()) element = kTolkSecretMask;
        } else if (key == "uninstallToken" && !v.is_null()) {
            v = kTolkSecretMask;
        } else if (key == "runSpeedtest" && v.is_object()) {
            if (auto* token = v.get_object().if_contains("token")) *token = kTolkSecretMask;
        } else if (key == "unparsedProperties" && v.is_string()) {
            std::string inner(v.get_string());
            if (depth >= kMaxUnparsedDepth) {
                // Text that is too deep or is not a JSON object can't be searched for secret keys,
                // so just its size is shown, for example "<12 bytes>".
                v = "<" + std::to_string(inner.size()) + " bytes>";
                continue;
            }
            boost::system::error_code ec;
            js::parse_options options;
            options.max_depth = 32;
            js::value parsed = js::parse(inner, ec, {}, options);
            if (ec || !parsed.is_object()) {
                v = "<" + std::to_string(inner.size()) + " bytes>";
            } else {
                MaskObject(parsed.get_object(), depth + 1);
                // Written back as a string, so the logged document keeps the shape in which it was
                // received.
                v = js::serialize(parsed);
            }
        }
    }
}

}  // namespace

boost::system::error_code ParseTolkString(const std::string& text, TolkParseTargets& targets,
                                          const TolkParseContext& context) {
    return ParseDocument(text, targets, context, 0);
}

// Gives a form of the answer meant for logging. Text that fails to parse is reduced to its byte
// count, since a secret in it could not be located. The depth limit of 32 equals the one used for
// parsing in TolkResponseFormat.cpp.
std::string MaskTolkText(const std::string& text) {
    boost::system::error_code ec;
    js::parse_options options;
    options.max_depth = 32;
    js::value parsed = js::parse(text, ec, {}, options);
    if (ec || !parsed.is_object()) return "<" + std::to_string(text.size()) + " bytes>";
    MaskObject(parsed.get_object(), 0);
    return js::serialize(parsed);
}

// Writes the update properties for one version record. A record lacking version, URL or hash is
// dropped as a whole. When several records match the platform, later ones overwrite the version
// and hash of earlier ones.
void AddLatestVersionInfoToTolkMap(const TolkAgentVersionInfo& info, std::map<std::string, std::string>& properties,
                                   bool tamperProtection) {
    if (info.version.empty() || info.url.empty() || info.sha256.empty()) {
        VEYRA_TRACE(logging::eLogError, "LVI had empty values v:%s  u:%s  s:%s", info.version.c_str(), info.url.c_str(),
                    info.sha256.c_str());
        return;
    }
    const std::string v = boost::algorithm::trim_copy(info.version);
    const std::string u = boost::algorithm::trim_copy(info.url);
    const std::string s = boost::algorithm::trim_copy(info.sha256);
    properties["latestVeyraVersion"] = v;
    util::HttpProtocol protocol{};
    std::string host, path;
    uint16_t port = 0;
    // ParseURL returns an error code, so a true result means failure. A refused URL is logged and
    // not stored, while the version and hash are written either way.
    if (util::ParseURL(u, protocol, host, port, path)) {
        VEYRA_TRACE(logging::eLogError, "Received invalid download url for Veyra updater, url: %s", u.c_str());
    } else if (!tamperProtection || boost::algorithm::istarts_with(u, "https")) {
        properties["latestVeyraUrl"] = u;
    } else {
        VEYRA_TRACE(logging::eLogError, "Updater download url not https  url:%s", u.c_str());
    }
    properties["latestVeyraSha256"] = s;
    const bool force = info.force.value_or(false);
    // A false or missing force writes nothing, so the key appears with the value "true" or is not
    // set by this record.
    if (force) properties["latestVeyraForceUpdate"] = "true";
    VEYRA_TRACE(logging::eLogNotice, "LVI - v:%s  u:%s  s:%s f:%s", v.c_str(), u.c_str(), s.c_str(),
                force ? "true" : "false");
}

}  // namespace veyra
