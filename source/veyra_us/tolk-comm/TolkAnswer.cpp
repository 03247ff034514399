// Turning a lookup answer into state: cloud properties, connect list, tokens, the administrator's
// disable, and the lookup result.
#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>
#include <ctime>

#include "logging/LocalTime.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/ip_us/IpAddr.h"
#include "veyra_us/tolk-comm/TolkComm.h"
#include "veyra_us/tolk-comm/TolkDiagnostics.h"
#include "veyra_us/tolk-comm/TolkResponseFormat.h"

namespace veyra {

// Parses the text of a lookup answer into targets and applies them to the configuration, the
// peers, the cache files and the lookup result. ProcessAnswer does the work under m_answerMutex,
// so answers are applied one at a time; this wrapper reduces its outcome to whether the answer was
// taken. The helpers read their settings back from the coordinator, so the answer's properties
// have to be stored there before they run. A main answer may end early for passive mode or a
// disabled agent, and falls back to the caches when it brings no connect list. An additional
// answer changes the properties and the few other things it carries.
bool TolkComm::ProcessTolkResponse(const std::string& text, bool additional) {
    return ProcessAnswer(text, additional) == AnswerOutcome::eTaken;
}

// The outcome is eNotParsed when parsing fails or there is no coordinator, and eNoConnectList when
// a main answer leaves no list and the caches don't help either. The early exits for passive mode
// and a disabled agent count as eTaken.
TolkComm::AnswerOutcome TolkComm::ProcessAnswer(const std::string& text, bool additional) {
    std::lock_guard answer(m_answerMutex);
    VEYRA_TRACE(logging::eLogInfo, "%s response string: %s",
                additional ? "Additional Tolk unparsed properties " : "Tolk", MaskTolkText(text).c_str());
    TolkParseTargets targets;
    TolkParseContext context;
    // Read before the new properties are stored, so the parser works with the value in force
    // before this answer.
    context.tamperProtection = BoolSetting("tamperProtection", true);
    // Parsing fills local targets only, so a broken answer changes neither the configuration nor
    // the cache files.
    if (const auto ec = ParseTolkString(text, targets, context)) {
        VEYRA_TRACE(logging::eLogError, "Error: Parsing the Tolk response %s failed with code %d - %s",
                    MaskTolkText(text).c_str(), ec.value(), ec.message().c_str());
        return AnswerOutcome::eNotParsed;
    }
    if (!additional) {
        // Written only after a successful parse, so an unreadable answer does not replace the last
        // good one on disk.
        WriteTolkStuffToFile(text, "cr.lic");
        // Lets GetConnectList report a dpOverride once more after each main answer.
        TOLK_DIAG_RESET_ONCE("tolk-override");
        // The uninstall token is taken from the main answer only.
        if (targets.uninstallToken) ApplyUninstallToken(*targets.uninstallToken);
    }
    // An answer without ports keeps the earlier list, and the call below then hands the old ports
    // to the coordinator again.
    if (!targets.forwardPorts.empty()) {
        std::unique_lock lock(m_forwardPortsMutex);
        m_forwardPorts = targets.forwardPorts;
    }
    SetForwardPortsInConfigCoordinator();
    if (!m_env.config) return AnswerOutcome::eNotParsed;
    auto& config = *m_env.config;
    // This has to come before the steps below: opMode, custID, machineID, privacySetting and
    // dpOverride are all read back through Setting.
    config.SetConfigsFromTolk(targets.properties, additional);

    if (!additional) {
        config.SetGeoInfo(targets.geo);
        if (targets.disableReasons) {
            config.SetDisableReasonsList(*targets.disableReasons);
            std::string reasons;
            if (const auto ec = util::json::ToString(*targets.disableReasons, reasons))
                VEYRA_TRACE(logging::eLogInfo, "Parsing json failed with error: %s", ec.message().c_str());
            else
                WriteTolkStuffToFile(reasons, "dr.lic");
        }
        // A main answer passes its request on even when it carries none, while the additional
        // branch below leaves the earlier request alone in that case.
        config.SetSpeedtestRequest(targets.speedtest);
        // Passive mode stops here, before the tokens, the disable list, the connect list and the
        // configuration store are touched. HandleConsoleUserNotification later looks for this
        // result.
        if (ProcessOpMode(Setting("opMode"))) {
            SetTolkResult(eTolkResultPassive);
            return AnswerOutcome::eTaken;
        }
        ProcessNewEnrollmentToken(targets);
        ProcessBearerToken(targets);
        // The answer itself was good, so a disabled agent still gives success; the connect list is
        // not processed.
        if (ProcessDisableAgents(targets)) {
            SetTolkResult(eTolkResultSuccess);
            return AnswerOutcome::eTaken;
        }
    } else {
        if (targets.speedtest) config.SetSpeedtestRequest(targets.speedtest);
        // The test for an empty list matters: ProcessDisableAgents clears the current disable when
        // nothing matches, so an additional answer that doesn't mention agents would lift it.
        if (!targets.disabledAgents.empty() && ProcessDisableAgents(targets)) {
            SetTolkResult(eTolkResultSuccess);
            return AnswerOutcome::eTaken;
        }
    }

    // Telemetry runs unless privacySetting is ALL, in any letter case. The collector is started or
    // stopped only when its state differs from the setting.
    const bool reporting = !boost::algorithm::iequals(Setting("privacySetting"), "ALL");
    if (m_peers->HasLatencyCollector() && !reporting)
        m_peers->StopLatencyCollector();
    else if (!m_peers->HasLatencyCollector() && reporting)
        m_peers->StartLatencyCollector();

    AnswerOutcome outcome = AnswerOutcome::eTaken;
    if (!additional) {
        // An empty list is stored as well; what the coordinator then returns decides whether a
        // fallback is needed.
        ProcessConnectList(targets.connectList, false);
        std::vector<config::DatapodConnectionListItem> current;
        config.GetDPConnectList(current);
        if (current.empty()) {
            SetTolkState(2, "No connection list received");
            // With an override set, GetConnectList can supply that address by itself, so a missing
            // list is no failure.
            if (!Setting("dpOverride").empty()) {
                TOLK_DIAG("Tolk had empty CL but dpOverride is set, continue...");
            } else {
                TOLK_DIAG("Tolk: no CL received, trying to use cached CL");
                if (!TryToUseConnectListCache()) {
                    SetTolkResult(eTolkResultNoConnectList);
                    SetLastError(util::MakeErrorCode(util::eTolkCommFailed));
                    // Processing goes on so that the answer's properties are still saved, but this
                    // outcome keeps the success result below from covering the failure.
                    outcome = AnswerOutcome::eNoConnectList;
                }
            }
        }
    }
    config.UpdateConfigStoreFromTolk();
    LogTolkProperties(false, !additional);
    config.SignalSettingUsedByUIChanged();
    if (!additional) {
        m_peers->UpdateLocalSegments();
        // Set after the connect list and the local segments, so whoever sees success finds both
        // already updated.
        if (outcome == AnswerOutcome::eTaken) SetTolkResult(eTolkResultSuccess);
    }
    return outcome;
}

// An empty vector is an order to delete the stored token, and so is a pair with an empty half. Any
// other size than two leaves the stored token as it is. The caller skips this method when the
// answer has no token entry, which also leaves it alone.
void TolkComm::ApplyUninstallToken(const std::vector<std::string>& token) {
    if (!m_env.config) return;
    if (token.empty()) {
        m_env.config->DeleteUninstallToken();
    } else if (token.size() == 2) {
        // Neither the hash nor the salt is ever written to a log.
        if (token[0].empty() || token[1].empty()) {
            VEYRA_TRACE(logging::eLogWarning, "SetUninstallToken failed: hash or salt is empty");
            m_env.config->DeleteUninstallToken();
        } else if (!m_env.config->SetUninstallToken(token[0], token[1])) {
            VEYRA_TRACE(logging::eLogWarning, "SetUninstallToken failed");
        }
    } else {
        VEYRA_TRACE(logging::eLogWarning, "vector for Uninstall Token has %u items, it should have 2",
                    static_cast<unsigned>(token.size()));
    }
}

// True tells ProcessAnswer to stop. The comparison is exact, so "passive" in small letters does
// not count.
bool TolkComm::ProcessOpMode(const std::string& opMode) {
    if (opMode != "PASSIVE") return false;
    VEYRA_TRACE(logging::eLogInfo, "Setting TolkResult to veyra::eTolkResultPassive from Tolk Response");
    bool valid = false;
    {
        // Only the flag is copied under the lock; the call to the peers runs without it.
        std::shared_lock lock(m_consoleUserMutex);
        valid = m_consoleUser.IsValid();
    }
    if (valid) m_peers->DoAuthConnectorComm(true);
    return true;
}

void TolkComm::ProcessNewEnrollmentToken(const TolkParseTargets& targets) {
    const std::string token = targets.enrollmentToken.value_or("");
    if (token.empty()) {
        VEYRA_TRACE(logging::eLogInfo, "Enrollment token from Tolk is empty");
        return;
    }
    std::string plain;
    if (m_env.config->UnobfuscateEnrollmentToken(UIntSetting("custID", 0xFFFFFFFF), token, plain)) {
        VEYRA_TRACE(logging::eLogError, "Failed to decrypt new enrollment token");
        return;
    }
    if (plain != Setting("enrollmentToken")) m_env.config->SetEnrollmentToken(plain);
}

// A missing, empty or unchanged token leaves the stored one in place.
void TolkComm::ProcessBearerToken(const TolkParseTargets& targets) {
    const std::string token = targets.bearerToken.value_or("");
    if (!token.empty() && token != GetBearerToken()) m_env.config->UpdateBearerToken(token);
}

// An entry counts when its name equals machineID without regard to case and its time still lies
// ahead. For machine "PC-7", an entry "pc-7" that ends in an hour disables the agent, while one
// that ended a minute ago is passed over. With no match an earlier disable is lifted, which is how
// an agent dropped from the list comes back.
bool TolkComm::ProcessDisableAgents(const TolkParseTargets& targets) {
    VEYRA_TRACE(logging::eLogInfo, "Checking disabledAgents");
    const std::string machine = Setting("machineID");
    const auto now = std::chrono::system_clock::now();
    for (const auto& [name, time] : targets.disabledAgents) {
        if (!boost::algorithm::iequals(name, machine) || time <= now) continue;
        const std::string text = util::FormatLocalTime(std::chrono::system_clock::time_point(time), "%F %T %Z");
        VEYRA_TRACE(logging::eLogNotice, "Match found, expiry time: %s", text.c_str());
        SetDisabledUntil(std::chrono::system_clock::time_point(time));
        return true;
    }
    VEYRA_TRACE(logging::eLogInfo, "No matches found, resetting expiry time");
    ClearDisabledUntil();
    return false;
}

// The caller must have released its exclusive lock on m_forwardPortsMutex, since this method takes
// the same mutex shared and the standard mutexes can't be locked twice by one thread.
void TolkComm::SetForwardPortsInConfigCoordinator() {
    std::shared_lock lock(m_forwardPortsMutex);
    if (m_forwardPorts.empty() || !m_env.config) return;
    std::vector<uint16_t> ports;
    for (const uint32_t port : m_forwardPorts) {
        // The range is checked before the cast to 16 bits, which would turn 70000 into 4464
        // without a word.
        if (port > 65535) {
            VEYRA_TRACE(logging::eLogWarning, "Received invalid port to forward:%u", port);
            continue;
        }
        ports.push_back(static_cast<uint16_t>(port));
    }
    m_env.config->SetForwardPorts(ports);
}

// Gives "name-address" for each entry with two spaces between them, or an empty text for an empty
// list, which LogTolkProperties replaces with a marker.
std::string TolkComm::ConnectListText() {
    std::vector<config::DatapodConnectionListItem> list;
    if (m_env.config) m_env.config->GetDPConnectList(list);
    std::string text;
    for (const auto& item : list) {
        if (!text.empty()) text += "  ";
        text += item.name + "-" + util::IP::IpAddrToString(item.address);
    }
    return text;
}

// Needs a coordinator; the callers test for it first.
void TolkComm::ProcessConnectList(const std::vector<config::DatapodConnectionListItem>& list, bool fromCache) {
    m_env.config->SetDPConnectList(list);
    VEYRA_TRACE(logging::eLogNotice, "Tolk: connectList: %s", ConnectListText().c_str());
    // A list from the file need not be written back, and an empty one is kept away from it, so the
    // last list on disk remains for TryToUseConnectListCache.
    if (fromCache || list.empty()) return;
    std::string text;
    if (const auto ec = util::json::ToString(ToConnectListEntries(list), false, text)) {
        VEYRA_TRACE(logging::eLogInfo, "Parsing json failed with error: %s", ec.message().c_str());
        text.clear();
    }
    WriteTolkStuffToFile(text, "crcl.lic");
}

// The passive flag only leaves out the marker for a missing connect list. The additional answers
// come with writeDiagnostic off, so they don't repeat the summary line.
void TolkComm::LogTolkProperties(bool passive, bool writeDiagnostic) {
    std::string connectList = ConnectListText();
    if (connectList.empty() && !passive) connectList = "**NO CL**";
    std::string summary =
        Setting("opMode") + "(" + Setting("reason") + ") - egress: " + Setting("egressIP") + " " + connectList;
    if (const auto geo = m_env.config->GetGeoInfo()) {
        summary += "  geolocation:";
        // Each part is optional, and those without a value are left out of the summary.
        for (const auto& part : {geo->countryCode, geo->regionCode, geo->city})
            if (part) summary += " " + *part;
    }
    if (writeDiagnostic) TOLK_DIAG("Tolk Response %s", summary.c_str());
    if (BoolSetting("sendAllTraffic", false)) TOLK_DIAG("Cloud Firewall Services: Enabled");
    // boost::format throws when the placeholders and the arguments don't match in number, so the
    // two must be changed together. The catch turns such a slip into a log line and lets the
    // answer's processing finish.
    try {
        const std::string line =
            (boost::format("om:%s egressIP:%s siteID:%s cp:%s bIPv6:%b") % Setting("opMode") % Setting("egressIP") %
             Setting("siteID") % Setting("cloudProxy") % BoolSetting("blockIpv6Traffic", true))
                .str() +
            (boost::format(" fo:%b aud:%b aq:%b tp:%b igps:%b sat:%b sa:%b pfu:%b bns:%s ut:%s") %
             BoolSetting("failOpen", true) % BoolSetting("allowUserDisable", false) %
             BoolSetting("allowAllQUICTraffic", false) % BoolSetting("tamperProtection", true) %
             BoolSetting("ignoreProxySettings", false) % BoolSetting("sendAllTraffic", false) %
             BoolSetting("samlAuth", false) % BoolSetting("promptForUpdate", true) %
             Setting("blockNotificationService") % (m_env.config->UninstallTokenExists() ? "set" : "not-set"))
                .str() +
            (boost::format(" ps:%s er:%b sdr:%b ter:%b tef:%b") % Setting("privacySetting") % Setting("eventReceiver") %
             BoolSetting("skipDisableReason", false) % UIntSetting("throughputEventResolution", 60) %
             UIntSetting("throughputEventFrequency", 5))
                .str();
        VEYRA_TRACE(logging::eLogNotice, "Tolk: %s", line.c_str());
    } catch (const std::exception& e) {
        VEYRA_TRACE(logging::eLogNotice, "Tolk: %s", e.what());
    }
    if (BoolSetting("skipDisableReason", false)) VEYRA_TRACE(logging::eLogNotice, "Disable reasons will be ignored");
    if (boost::algorithm::iequals(Setting("privacySetting"), "ALL"))
        VEYRA_TRACE(logging::eLogNotice, "Agent telemetry will be disabled");
}

}  // namespace veyra
