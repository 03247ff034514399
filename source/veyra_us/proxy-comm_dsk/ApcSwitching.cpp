// Switching the system's automatic proxy setting to the local PAC URL and back: the user's own
// setting is saved, the agent's PAC URL is set (again after every bypass change) and, when the
// proxy stops, the saved setting is put back. Both the agent's proxy store (for the network
// service) and the desktop setting of the user's session are switched.

#include <sys/stat.h>

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <cstdio>
#include <string_view>

#include "logging/TraceLog.h"
#include "util/crypto_us/Hashing.h"
#include "veyra_us/proxy-comm_dsk/AgentStoreRecord.h"
#include "veyra_us/proxy-comm_dsk/ProxyCommImpl_dsk.h"
#include "veyra_us/proxy-comm_dsk/SavedProxySettings.h"

namespace veyra {

using namespace logging;

std::string LocalPacUrl(uint16_t port, const std::string& digest) {
    return "http://127.0.0.1:" + std::to_string(port) + "/proxy/" + digest + "/veyra-proxy.pac";
}

namespace {

// True when the text at `at` begins with the pattern, where each "." of the pattern stands for any
// one character; `at` moves past it.
bool TakeLoosely(std::string_view text, std::size_t& at, std::string_view pattern) {
    if (text.size() - at < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] != '.' && pattern[i] != text[at + i]) return false;
    at += pattern.size();
    return true;
}

// One or more characters up to (not including) the first one that `accept` refuses.
template <typename Accept>
bool TakeRun(std::string_view text, std::size_t& at, Accept accept) {
    const std::size_t first = at;
    while (at < text.size() && accept(text[at])) ++at;
    return at > first;
}

}  // namespace

// The agent's URL at the start of the text: "http://127.0.0.1:", a port, "/proxy/", a digest, then
// "/veyra-proxy.pac", where the dots of the address and of the file name stand for any character
// (as they always did). One pass: the URL may come from settings a user controls.
bool IsLocalPacUrl(const std::string& url) {
    const std::string_view text(url);
    std::size_t at = 0;
    return TakeLoosely(text, at, "http://127.0.0.1:") &&
           TakeRun(text, at, [](char c) { return c >= '0' && c <= '9'; }) && TakeLoosely(text, at, "/proxy/") &&
           TakeRun(text, at, [](char c) { return c != '/'; }) && TakeLoosely(text, at, "/veyra-proxy.pac");
}

void ProxyCommImpl_dsk::LogProxySettings(const ServiceProxySettings& settings) {
    VEYRA_TRACE(eLogInfo, "pacUrl: %s, proxyVec size: %s, proxyExceptVec size: %s, excludeLocalTraffic: %s",
                settings.pacUrl.c_str(), std::to_string(settings.proxies.size()).c_str(),
                std::to_string(settings.exceptions.size()).c_str(), settings.excludeSimpleHostnames ? "1" : "0");
}

void ProxyCommImpl_dsk::SaveExistingProxyConfiguration() {
    ServiceProxySettings settings;
    m_peers->ReadServiceProxies(m_networkServiceId, settings);
    LogProxySettings(settings);
    {
        std::lock_guard lock(m_acceptorLock);
        if (m_acceptor)
            m_acceptor->SetProxyConfiguration(settings.proxies, settings.exceptions, settings.excludeSimpleHostnames);
    }
    std::string pacUrl = settings.pacUrl;
    if (IsLocalPacUrl(pacUrl)) {
        VEYRA_TRACE(eLogWarning, "skip existing pac content as pacUrl is same as accelerated pacUrl");
        pacUrl.clear();
    }
    std::string script;
    if (!m_peers->GetPacContents(pacUrl, script)) {
        VEYRA_TRACE(eLogInfo, "Getting Pac from PacUrl failed");
    } else if (script.empty()) {
        VEYRA_TRACE(eLogInfo, "Pac file is empty");
        m_peers->SetConfig("imPacContents", "");
    } else {
        m_peers->SetConfig("imPacContents", boost::algorithm::trim_copy(script));
    }
    std::string user;
    if (const auto error = m_peers->ConsoleUserName(user)) {
        VEYRA_TRACE(eLogError, "GetCurrentConsoleUserInfo failed with: %s", error.message().c_str());
        return;
    }
    SavedProxySettings record;
    record.username = user;
    record.apcEnabled = !pacUrl.empty();
    record.mpcEnabled = !settings.proxies.empty();
    record.pacUrl = pacUrl;
    record.networkService = m_networkServiceName;
    platform::DesktopProxyState desktop;
    if (m_peers->ReadDesktopProxy(user, desktop)) {
        // A desktop still pointing at the agent's URL (left from an earlier run) had no automatic proxy.
        if (IsLocalPacUrl(desktop.autoconfigUrl)) desktop = {"none", ""};
        record.desktop = desktop;
    }
    WriteSavedProxySettings({record});
}

void ProxyCommImpl_dsk::SetAutoProxyConfiguration() {
    std::string etag = m_peers->GetConfig("BETG", "");
    etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
    std::string digest;
    if (const auto error = util::crypto::GetSHA256ForBuffer(std::vector<uint8_t>(etag.begin(), etag.end()), digest)) {
        VEYRA_TRACE(eLogError, "SetProxyConfiguration_dsk failed due to %s", error.message().c_str());
        return;
    }
    const std::string url = LocalPacUrl(m_localProxyPort, digest);
    // What the store held is recorded on disk before it is changed, so that it is put back also
    // after the agent ended without a stop.
    if (!RememberStoreBeforeSwitch(m_networkServiceName)) {
        VEYRA_TRACE(eLogError, "The proxy store's setting of %s could not be recorded; it is not changed",
                    m_networkServiceName.c_str());
        return;
    }
    if (const auto error = m_peers->SetProxyConfiguration(true, url, m_networkServiceName))
        VEYRA_TRACE(eLogError, "SetProxyConfiguration_dsk failed (%d - %s)", error.value(), error.message().c_str());
    std::string user;
    if (const auto error = m_peers->ConsoleUserName(user)) {
        VEYRA_TRACE(eLogError, "GetCurrentConsoleUserInfo failed with: %s", error.message().c_str());
        return;
    }
    platform::DesktopProxyState current;
    if (m_peers->ReadDesktopProxy(user, current)) {
        if (const auto error = m_peers->WriteDesktopProxy(user, {"auto", url}))
            VEYRA_TRACE(eLogError, "Desktop proxy of %s not set (%d - %s)", user.c_str(), error.value(),
                        error.message().c_str());
    }
    std::lock_guard lock(m_apcLock);
    m_apcUserName = user;
    m_apcPacUrl = url;
}

void ProxyCommImpl_dsk::ReviewProxyConfiguration() {
    // The store gets back exactly what it held before the switch, with or without a console user;
    // the user's record below then only decides about the desktop setting.
    const bool storeRestored = RestoreStoreAfterSwitch("accelerated mode ended");
    std::string console;
    if (const auto error = m_peers->ConsoleUserName(console)) {
        VEYRA_TRACE(eLogError, "GetCurrentConsoleUserInfo failed with: %s", error.message().c_str());
        return;
    }
    std::string apcUser;
    std::string apcUrl;
    {
        std::lock_guard lock(m_apcLock);
        apcUser = m_apcUserName;
        apcUrl = m_apcPacUrl;
    }
    // The settings are put back for the user whose settings were switched, also when somebody
    // else sits at the console by now.
    const std::string user = apcUser.empty() ? console : apcUser;
    if (user != console)
        VEYRA_TRACE(eLogInfo, "Console user changed to %s; restoring the settings of %s", console.c_str(),
                    user.c_str());
    bool changed = false;
    bool desktopChanged = false;
    platform::DesktopProxyState desktopNow;
    const bool desktopRead = m_peers->ReadDesktopProxy(user, desktopNow);
    if (!apcUser.empty()) {
        ServiceProxySettings settings;
        m_peers->ReadServiceProxies(m_networkServiceId, settings);
        LogProxySettings(settings);
        changed = settings.pacUrl != apcUrl;
        desktopChanged = desktopRead && !(desktopNow.mode == "auto" && desktopNow.autoconfigUrl == apcUrl);
    }
    if (storeRestored) changed = true;  // the store is settled: nothing below changes it again
    std::lock_guard fileLock(APCFileLock());
    const std::string path = GetAPCFilePath();
    std::vector<SavedProxySettings> list;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (const auto error = ReadSavedProxySettings(path, list)) {
            if (error == boost::system::error_code(EBADMSG, boost::system::generic_category()))
                VEYRA_TRACE(eLogError, "JSON parsing failed for %s", path.c_str());
            else
                VEYRA_TRACE(eLogError, "ReadObfuscatedFileContents failed with error code %d - %s", error.value(),
                            error.message().c_str());
            return;
        }
    }
    const auto record = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.username == user; });
    if (record != list.end()) {
        if (!changed) {
            if (const auto error =
                    m_peers->SetProxyConfiguration(record->apcEnabled, record->pacUrl, record->networkService)) {
                VEYRA_TRACE(eLogError, "SetProxyConfiguration_dsk failed with (%d - %s)", error.value(),
                            error.message().c_str());
                return;
            }
        }
        if (record->desktop && desktopRead && !desktopChanged) {
            if (const auto error = m_peers->WriteDesktopProxy(user, *record->desktop))
                VEYRA_TRACE(eLogError, "Desktop proxy of %s not restored (%d - %s)", user.c_str(), error.value(),
                            error.message().c_str());
        }
        list.erase(record);
        UpdateAPCFile(list);
        return;
    }
    if (!changed) (void)m_peers->SetProxyConfiguration(false, " ", m_networkServiceName);
    if (desktopRead && !desktopChanged && IsLocalPacUrl(desktopNow.autoconfigUrl))
        (void)m_peers->WriteDesktopProxy(user, {"none", ""});
}

}  // namespace veyra
