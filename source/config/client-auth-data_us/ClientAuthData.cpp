/*
 * Builds the XML document a tunnel sends to authenticate and turns the XML answer into a
 * ClientAuthResult. The constructor logs the machine's identity and captures its name, system and
 * architecture; the customer and machine ids are read from the configuration again for each
 * request. HandleClientAuthResponse first lets a configured file replace the answer, then parses
 * it within bounds, has ParseStatusInfo map the status, and stores result and info text under
 * m_resultMutex. GetLastResult and GetStatusInfo read those two values from other threads through
 * the same mutex.
 */
#include "config/client-auth-data_us/ClientAuthData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdarg>
#include <optional>
#include <stdexcept>

#include "config/ConfigCoordinator.h"
#include "config/DatapodConnectionListItem.h"
#include "logging/DiagnosticLogUS.h"
#include "logging/LocalTime.h"
#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/preferences_us/Preferences.h"
#include "util/product_us/Product.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "util/xml_us/BoundedXml.h"

namespace veyra::config {

namespace pt = boost::property_tree;

namespace {

// Serves as the default of the custID lookups, so an absent entry and a configured 4294967295 are
// treated alike: no request is built for either.
constexpr uint32_t kUnsetCustomerId = 0xFFFFFFFFU;
// Default handed to the tree lookups so that an absent attribute can be told from an empty one. An
// attribute that really holds this text, in any letter case, counts as absent too.
constexpr const char* kPlaceholder = "-default-";
constexpr const char* kRequestRoot = "ClientAuthRequest";
constexpr const char* kResponseRoot = "ClientAuthResponse";
constexpr const char* kOsName = "macOS";

// Formats into a fixed buffer first: text beyond 2047 characters is cut. The finished line is
// passed on as an argument of "%s", so percent signs in names or server text are not read as
// format directives again. A std::logic_error from the log is swallowed, so logging trouble of
// that kind does not interrupt the constructor or the handling of an answer. The attribute lets
// the compiler check the arguments against the format.
void DiagLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DiagLine(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    try {
        logging::DiagnosticLogUS::Instance().Log(true, "%s", line);
    } catch (const std::logic_error&) {
    }
}

bool IsMissing(const std::string& value) { return ascii::EqualsNoCase(value, kPlaceholder); }

// An indent count of 0 makes the writer leave out indentation and line breaks between elements.
// When the writer throws, the text written up to then is returned, which can be empty or
// incomplete.
std::string WriteXml(const pt::ptree& tree) {
    std::ostringstream out;
    try {
        pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    } catch (const pt::xml_parser_error& e) {
        VEYRA_TRACE(logging::eLogWarning, "Exception thrown while creating the XML for the client auth request: %s",
                    e.what());
    }
    return out.str();
}

}  // namespace

// The agent version is set in the initializer list, ahead of the early return below, so it is
// filled even when there is no coordinator.
ClientAuthData::ClientAuthData() : m_agentVersion(GetAgentVersion()) {
    const uint32_t customerId = GetConfigValue<uint32_t>("custID", kUnsetCustomerId);
    if (customerId == kUnsetCustomerId) {
        DiagLine("Customer ID: INVALID");
    } else {
        DiagLine("Customer ID: %u", GetConfigValue<uint32_t>("custID", kUnsetCustomerId));
    }
    const std::string assignedUser = GetConfigValue("x-assignedUser", "");
    if (!assignedUser.empty()) DiagLine("Assigned User: %s", assignedUser.c_str());

    m_pConfigCoordinator = ConfigCoordinator::GetInstance(false);
    if (!m_pConfigCoordinator) {
        VEYRA_TRACE(logging::eLogError, "Error: Unable to get a pointer to the ConfigCoordinator singleton");
        return;
    }
    DiagLine("Tamper protection: %s", GetConfigValue("tamperProtectionState", "unknown").c_str());

    // GetComputerName reports failure with a true value, so a failed call and an empty name both
    // end as "unknown".
    if (util::GetComputerName(m_machineName) || m_machineName.empty()) m_machineName = "unknown";
    m_osName = kOsName;
    (void)util::GetOSVersion(m_osVersion);
    (void)util::GetProcessorArchitectureName(m_architecture);
    const std::string machineId = GetConfigValue("machineID", "");
    // The reader of the log wants the machine's own system; the request's os-info keeps the code
    // the service knows.
    std::string systemName, systemVersion;
    util::GetOSDisplayNameAndVersion(systemName, systemVersion);
    DiagLine("%s %s %s  machine name: %s  machineID: %s", systemName.c_str(), m_architecture.c_str(),
             systemVersion.c_str(), m_machineName.c_str(), machineId.c_str());
}

// Without a customer id the function returns before touching request, so the caller's string keeps
// what it held. Otherwise the string is replaced as a whole. Optional elements (tags, access type,
// geo, tokens) are left out when they have no value, while client-ip and machine-id are written
// even when empty.
void ClientAuthData::GetClientAuthRequestXML(const std::string& agentType, const std::string& accessType,
                                             const std::string& bearerToken, const std::string& sessionToken,
                                             const std::string& clientIp, std::string& request) {
    const uint32_t customerId = GetConfigValue<uint32_t>("custID", kUnsetCustomerId);
    if (customerId == kUnsetCustomerId) {
        VEYRA_TRACE(logging::eLogError, "customer id is default value");
        return;
    }
    const std::string root = kRequestRoot;
    // Property tree paths use the dot as separator: child("os-info") gives
    // "ClientAuthRequest.os-info", and the dotted protocol version name below creates two nested
    // elements under the root.
    const auto child = [&root](const char* name) { return root + "." + name; };
    pt::ptree tree;
    bool hasBearer = false;
    bool hasSession = false;
    try {
        tree.put(child("customer-id"), customerId);
        tree.put(child("machine-id"), GetConfigValue("machineID", ""));
        tree.put(child("machine-name"), m_machineName);
        tree.put(child("client-ip"), clientIp);
        std::string tags;
        if (m_pConfigCoordinator && m_pConfigCoordinator->GetDeviceTags(tags)) tree.put(child("device-tags"), tags);
        // Stays 0, the same as UTC, when the local offset cannot be determined.
        int64_t offsetMinutes = 0;
        try {
            offsetMinutes = util::GetLocalUtcOffsetMinutes();
        } catch (const std::exception&) {
        }
        // The element carries seconds: an offset of -300 minutes is sent as -18000.
        tree.put(child("utc-offset"), offsetMinutes * 60);
        tree.put(child("client-sw-version"), m_agentVersion + "/" + agentType);
        if (!accessType.empty()) tree.put(child("access-type"), accessType);
        tree.put(child("auth-protocol-versions.auth-protocol-version"), 1);
        // put returns the new node, so the attributes can be added below it; entries under
        // "<xmlattr>" are written as attributes of the element rather than as children.
        pt::ptree& osInfo = tree.put(child("os-info"), "");
        osInfo.put("<xmlattr>.architecture", m_architecture);
        osInfo.put("<xmlattr>.name", m_osName);
        osInfo.put("<xmlattr>.version", m_osVersion);
        if (m_pConfigCoordinator) {
            std::optional<GeoStruct> geo;
            m_pConfigCoordinator->GetGeoInfo(geo);
            // Both the whole structure and its single fields are optional. A structure with no
            // usable field still yields a geo element, just without attributes.
            if (geo) {
                pt::ptree& geoNode = tree.put(child("geo"), "");
                if (geo->countryCode && !geo->countryCode->empty())
                    geoNode.put("<xmlattr>.countryCode", *geo->countryCode);
                if (geo->regionCode && !geo->regionCode->empty()) geoNode.put("<xmlattr>.regionCode", *geo->regionCode);
                if (geo->city && !geo->city->empty()) geoNode.put("<xmlattr>.city", *geo->city);
            }
        }
        if (!bearerToken.empty()) {
            tree.put(child("bearer-token"), bearerToken);
            hasBearer = true;
        }
        // The session token goes out unless samlSessionRestore is switched off, since the setting
        // defaults to true.
        if (!sessionToken.empty() && GetBoolConfig("samlSessionRestore", true)) {
            tree.put(child("agent-session-token"), sessionToken);
            hasSession = true;
        }
    } catch (const pt::ptree_bad_data& e) {
        // Elements put before the exception stay in the tree, and the request is still written
        // from them below.
        VEYRA_TRACE(logging::eLogWarning, "ptree put threw exception: %s", e.what());
    }
    request = WriteXml(tree);
    if (logging::TraceEnabled().load(std::memory_order_relaxed)) {
        // The traced copy never carries the tokens.
        pt::ptree traced = tree;
        // put overwrites the node that exists, so the copy shows an empty element exactly where
        // the request has a token. The flags keep an element from appearing in the trace that the
        // request did not contain.
        if (hasBearer) traced.put(child("bearer-token"), "");
        if (hasSession) traced.put(child("agent-session-token"), "");
        const std::string text = WriteXml(traced);
        VEYRA_TRACE(logging::eLogNotice, "CARequest:%s", text.c_str());
    }
}

// Status "retry" with info "busy" gives eCARetry, info "busy" and the text "status:retry-busy".
// Without an info attribute, info comes back empty and the text is just "retry". With no status
// attribute the result is eCADeny and the placeholder appears as the status in the text.
ClientAuthResult ClientAuthData::ParseStatusInfo(const pt::ptree& tree, const std::string& root, std::string& info,
                                                 std::string& statusText) {
    const std::string statusPath = root + ".result.<xmlattr>.status";
    const std::string status = tree.get<std::string>(statusPath, kPlaceholder);
    static const std::pair<const char*, ClientAuthResult> kResults[] = {
        {"SUCCESS", eCASuccess}, {"RETRY", eCARetry},     {"DENY", eCADeny},
        {"BLOCK", eCADeny},      {"PASSIVE", eCAPassive}, {"ERROR", eCAError},
    };
    // Deny is the starting value, so a status that is absent or not in the table never counts as a
    // success.
    ClientAuthResult result = eCADeny;
    bool matched = false;
    for (const auto& [text, value] : kResults) {
        if (ascii::EqualsNoCase(status, text)) {
            result = value;
            matched = true;
            break;
        }
    }
    // Only an absent status is traced here; an unknown word is denied as well and shows up through
    // the status text.
    if (!matched && IsMissing(status)) {
        VEYRA_TRACE(logging::eLogNotice, "Invalid Client Auth response. '%s' not found", statusPath.c_str());
    }
    info = tree.get<std::string>(root + ".result.<xmlattr>.info", kPlaceholder);
    // An info attribute that is present but empty does not count as missing, so SUCCESS then gives
    // "status:SUCCESS-".
    if (IsMissing(info)) {
        statusText = status;
        info.clear();
    } else {
        statusText = "status:" + status + "-" + info;
    }
    return result;
}

// On each false return the stream is untouched and the service's answer is used.
bool ClientAuthData::LoadResponseFile(std::stringstream& response) {
    const std::string path = GetConfigValue("caResponseFilePath", "");
    if (path.empty()) return false;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        DiagLine("** Specified CARepsonse file does not exist: %s", path.c_str());
        return false;
    }
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The checks
    // that follow use the descriptor, not the path, so they apply to the very file that is read
    // even if the path is changed in between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        DiagLine("** Failed to open CAResponse file %s", path.c_str());
        return false;
    }
    // Only a regular file that only root can change may stand in for the service's answer.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH))) {
        ::close(fd);
        DiagLine("** CAResponse file %s refused: not a regular root-owned file writable only by its owner",
                 path.c_str());
        return false;
    }
    std::string content;
    char buffer[4096];
    // A 5000-byte file is read as 4096 and 904 bytes; the following read returns 0 and ends the
    // loop.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // str replaces the text, but the end-of-file or error flags of a stream that was already read
    // stay set until clear is called; with them set, the insertion below would write nothing.
    response.str(std::string());
    response.clear();
    response << content;
    DiagLine("** CARepsonse loaded from: %s", path.c_str());
    return true;
}

// The answer is replaced, parsed and judged without the lock, which is taken only to store the
// outcome. An answer that cannot be parsed is a denial with a fixed status text.
ClientAuthResult ClientAuthData::HandleClientAuthResponse(std::stringstream& response, uint32_t tunnelId,
                                                          const std::string& tunnelUser) {
    const bool fromFile = LoadResponseFile(response);
    pt::ptree tree;
    if (logging::TraceEnabled().load(std::memory_order_relaxed)) {
        // For an answer taken from the file only its size is traced, not its content.
        if (fromFile) {
            VEYRA_TRACE(logging::eLogNotice, "CAResponse: (test file, %zu bytes)", response.str().size());
        } else {
            VEYRA_TRACE(logging::eLogNotice, "CAResponse:%s", response.str().c_str());
        }
    }
    // An answer is a few hundred bytes: a larger or deeply nested one is refused unparsed.
    std::string parseError;
    if (!util::xml::ReadBoundedXml(response.str(), tree, parseError)) {
        VEYRA_TRACE(logging::eLogWarning,
                    "Invalid Client Auth response. Exception thrown while parsing client auth response: %s",
                    parseError.c_str());
        std::lock_guard lock(m_resultMutex);
        m_statusInfo = "Invalid XML received for client auth response.";
        return eCADeny;
    }
    std::string info;
    std::string statusText;
    const ClientAuthResult result = ParseStatusInfo(tree, kResponseRoot, info, statusText);
    const std::string versionPath = std::string(kResponseRoot) + ".auth-protocol-version";
    // A missing protocol version is traced but does not change the result.
    if (!tree.get_child_optional(versionPath)) {
        VEYRA_TRACE(logging::eLogInfo, "Client Auth response. '%s' not found", versionPath.c_str());
    }
    if (result != eCASuccess && result != eCAPassive) {
        DiagLine("CAResp %s %s", tunnelUser.c_str(), statusText.c_str());
    } else {
        if (result == eCASuccess) {
            // The captive portal setting is looked up only for a success, and its one effect is
            // the log line.
            const std::string enabled = tree.get<std::string>(
                std::string(kResponseRoot) + ".client.captive-portal.<xmlattr>.enabled", kPlaceholder);
            if (!IsMissing(enabled) && util::StringToBool(enabled)) {
                DiagLine(
                    "Ignoring captive portal setting - captive portal not supported in this version of Veyr Agent");
            }
        }
        DiagLine("CA %s: %s", tunnelUser.c_str(), statusText.c_str());
        VEYRA_TRACE(logging::eLogNotice, "CAResp<%d> %s", static_cast<int>(tunnelId), statusText.c_str());
    }
    std::lock_guard lock(m_resultMutex);
    m_statusInfo = info;
    m_lastResult = result;
    return result;
}

// Returns eCARetry, the member's initial value, until a response has been parsed.
ClientAuthResult ClientAuthData::GetLastResult() const {
    std::lock_guard lock(m_resultMutex);
    return m_lastResult;
}

// Returns a copy made under the lock, because a tunnel thread may replace the string at any
// moment.
std::string ClientAuthData::GetStatusInfo() const {
    std::lock_guard lock(m_resultMutex);
    return m_statusInfo;
}

}  // namespace veyra::config
