#include "veyra_us/proxy-comm_dsk/SavedProxySettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>

#include "logging/TraceLog.h"
#include "util/obfuscation_us/Obfuscation.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "veyra_us/proxy-comm_dsk/ProxyCommImpl_dsk.h"
#include "veyra_us/proxy-comm_dsk/ProxyCommPeers.h"

namespace veyra {

using namespace logging;
namespace json = boost::json;

namespace {

constexpr off_t kMaxFileSize = 64 * 1024;
constexpr std::size_t kMaxRecords = 64;
// Bounds the PAC URLs only; user and service names have their own limit of 256 in Plausible.
constexpr std::size_t kMaxTextLength = 2048;

boost::system::error_code Generic(int value) { return {value, boost::system::generic_category()}; }

// The loop variable must be unsigned: as a signed char, a UTF-8 byte such as 0xC3 would be
// negative and would count as a control character. Space (0x20) is refused along with the control
// characters.
bool HasControlOrSpace(const std::string& text) {
    for (const unsigned char c : text)
        if (c <= 0x20 || c == 0x7F) return true;
    return false;
}

// Only what the agent ever saves: a PAC URL of http, https or file (never its own), a service name
// and a user name without control characters, a desktop mode of GNOME's three.
bool Plausible(const SavedProxySettings& record) {
    if (record.username.empty() || record.username.size() > 256 || HasControlOrSpace(record.username)) return false;
    if (record.networkService.size() > 256 || HasControlOrSpace(record.networkService)) return false;
    const auto plausibleUrl = [](const std::string& url) {
        if (url.empty()) return true;
        if (url.size() > kMaxTextLength || HasControlOrSpace(url) || IsLocalPacUrl(url)) return false;
        return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 || url.rfind("file://", 0) == 0;
    };
    if (!plausibleUrl(record.pacUrl)) return false;
    // A record without a desktop part is complete. It means there is no desktop setting to put
    // back.
    if (record.desktop) {
        const auto& mode = record.desktop->mode;
        if (mode != "none" && mode != "manual" && mode != "auto") return false;
        if (!plausibleUrl(record.desktop->autoconfigUrl)) return false;
    }
    return true;
}

// An absent key succeeds and leaves out at its default; only a value of the wrong type fails. A
// record without "username" therefore gets through here with an empty name and is refused later by
// Plausible.
bool ReadString(const json::object& object, const char* key, std::string& out) {
    const auto* value = object.if_contains(key);
    if (!value) return true;
    if (!value->is_string()) return false;
    out = std::string(value->as_string());
    return true;
}

bool ReadBool(const json::object& object, const char* key, bool& out) {
    const auto* value = object.if_contains(key);
    if (!value) return true;
    if (!value->is_bool()) return false;
    out = value->as_bool();
    return true;
}

// The rename stays in the same directory and replaces an earlier ".rejected" file, so at most the
// latest refused file is kept. If the rename fails, the file is unlinked so that the next read
// does not meet it again.
void SetAside(const std::string& path, const char* why) {
    const std::string aside = path + ".rejected";
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        VEYRA_TRACE(eLogError, "APC file %s cannot be set aside (%d); removing it", path.c_str(), errno);
        ::unlink(path.c_str());
    }
    VEYRA_TRACE(eLogError, "APC file set aside as %s: %s", aside.c_str(), why);
}

// The file's checks before it is read: a regular file (never through a link) of the agent's own
// user, not writable by others, of a size the agent writes.
boost::system::error_code CheckFile(const std::string& path) {
    // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps the open from hanging on
    // a FIFO that has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Copied at once, because the calls inside SetAside can overwrite errno. A missing file is
        // the normal state when nothing is saved, so it is reported without setting anything
        // aside.
        const int error = errno;
        if (error == ENOENT) return Generic(ENOENT);
        SetAside(path, "it cannot be opened as a file");
        return Generic(error);
    }
    struct stat info {};
    const bool statted = ::fstat(fd, &info) == 0;
    ::close(fd);
    // Mask 022 covers the write bits of group and others: mode 0644 passes, while 0664 leaves 020
    // and is refused. A link count other than 1 means the file is also reachable under a second
    // name.
    if (!statted || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0 ||
        info.st_nlink != 1 || info.st_size > kMaxFileSize) {
        SetAside(path, "it is not the agent's own file");
        return Generic(EPERM);
    }
    return {};
}

}  // namespace

std::string GetAPCFilePath() { return util::GetApplicationDataDirectory() + "/" + kAPCFileName; }

// Recursive because the functions nest: the restore holds the lock while ReadSavedProxySettings
// takes it again, and UpdateAPCFile does the same around WriteSavedProxySettings. A plain mutex
// would deadlock there.
std::recursive_mutex& APCFileLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::string SerializeSavedProxySettings(const std::vector<SavedProxySettings>& list) {
    json::array settings;
    for (const auto& record : list) {
        json::object object;
        object["username"] = record.username;
        object["apcEnabled"] = record.apcEnabled;
        object["mpcEnabled"] = record.mpcEnabled;
        object["pacUrl"] = record.pacUrl;
        object["networkService"] = record.networkService;
        if (record.desktop) {
            json::object desktop;
            desktop["mode"] = record.desktop->mode;
            desktop["autoconfigUrl"] = record.desktop->autoconfigUrl;
            object["desktopProxy"] = std::move(desktop);
        }
        settings.push_back(std::move(object));
    }
    json::object root;
    root["settings"] = std::move(settings);
    return json::serialize(root);
}

// Every failure after the parse, from a wrong type to an implausible record, gives the same
// EBADMSG, which the restore uses to choose its log line. Records collect in a local list, so the
// caller's list stays untouched unless the whole text is accepted. One bad record refuses them
// all.
boost::system::error_code ParseSavedProxySettings(const std::string& text, std::vector<SavedProxySettings>& list) {
    const auto fail = Generic(EBADMSG);
    boost::system::error_code error;
    const json::value root = json::parse(text, error);
    if (error || !root.is_object()) return fail;
    std::vector<SavedProxySettings> parsed;
    // A root object without "settings" is valid and yields an empty list.
    if (const auto* settings = root.as_object().if_contains("settings")) {
        if (!settings->is_array() || settings->as_array().size() > kMaxRecords) return fail;
        for (const auto& element : settings->as_array()) {
            if (!element.is_object()) return fail;
            const auto& object = element.as_object();
            SavedProxySettings record;
            if (!ReadString(object, "username", record.username) ||
                !ReadBool(object, "apcEnabled", record.apcEnabled) ||
                !ReadBool(object, "mpcEnabled", record.mpcEnabled) || !ReadString(object, "pacUrl", record.pacUrl) ||
                !ReadString(object, "networkService", record.networkService))
                return fail;
            if (const auto* desktop = object.if_contains("desktopProxy")) {
                if (!desktop->is_object()) return fail;
                platform::DesktopProxyState state;
                if (!ReadString(desktop->as_object(), "mode", state.mode) ||
                    !ReadString(desktop->as_object(), "autoconfigUrl", state.autoconfigUrl))
                    return fail;
                record.desktop = state;
            }
            if (!Plausible(record)) return fail;
            parsed.push_back(std::move(record));
        }
    }
    list = std::move(parsed);
    return {};
}

boost::system::error_code ReadSavedProxySettings(const std::string& path, std::vector<SavedProxySettings>& list) {
    std::lock_guard lock(APCFileLock());
    // Comes before the decoding so that a file of the wrong kind, owner or size is never read.
    // CheckFile has already set a refused file aside, so its error is only passed on.
    if (const auto error = CheckFile(path)) return error;
    std::string text;
    if (const auto error = util::crypto::ReadObfuscatedFileContents(path, text)) {
        SetAside(path, "it does not decrypt");
        return error;
    }
    if (const auto error = ParseSavedProxySettings(text, list)) {
        SetAside(path, "it does not hold saved settings");
        return error;
    }
    return {};
}

void WriteSavedProxySettings(const std::vector<SavedProxySettings>& list) {
    // The text is built in full before the file is touched, so a failure to serialize leaves the
    // earlier file in place. Errors are logged and not reported to the caller.
    std::string text;
    try {
        text = SerializeSavedProxySettings(list);
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogInfo, "Parsing json failed with error: %s", error.what());
        return;
    }
    std::lock_guard lock(APCFileLock());
    if (const auto error = util::crypto::WriteObfuscatedTextToFile(GetAPCFilePath(), text))
        VEYRA_TRACE(eLogError, "Error: Could not write APC JSON to file. Failed with code %d - %s", error.value(),
                    error.message().c_str());
}

void UpdateAPCFile(const std::vector<SavedProxySettings>& list) {
    std::lock_guard lock(APCFileLock());
    if (!list.empty()) {
        WriteSavedProxySettings(list);
        return;
    }
    // A file that is already gone is the wanted result, so ENOENT is not logged.
    if (::unlink(GetAPCFilePath().c_str()) != 0 && errno != ENOENT) VEYRA_TRACE(eLogError, "Unable to APC file");
}

void RestoreAPCSettingsIfAppropriate_dsk(ProxyCommPeers& peers) {
    std::lock_guard lock(APCFileLock());
    const std::string path = GetAPCFilePath();
    struct stat info {};
    // lstat looks at the name itself, so a dangling link still counts as present and reaches the
    // checks of the read. With no file there is nothing to restore, and the function ends without
    // a log line.
    if (::lstat(path.c_str(), &info) != 0) return;
    std::vector<SavedProxySettings> list;
    if (const auto error = ReadSavedProxySettings(path, list)) {
        if (error == Generic(EBADMSG))
            VEYRA_TRACE(eLogError, "JSON parsing failed");
        else
            VEYRA_TRACE(eLogError, "ReadObfuscatedFileContents failed with error code %d - %s", error.value(),
                        error.message().c_str());
        return;
    }
    std::string console;
    if (const auto error = peers.ConsoleUserName(console)) {
        VEYRA_TRACE(eLogError, "GetCurrentConsoleUserInfo failed with: %s", error.message().c_str());
        return;
    }
    // The first record with the name wins if there are several. An empty console name matches
    // nothing, since records with an empty user name are refused on reading.
    const auto record = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.username == console; });
    if (record == list.end()) return;
    // The record's own user: its settings go back to the store and to that user's own desktop.
    (void)peers.SetProxyConfiguration(record->apcEnabled, record->pacUrl, record->networkService);
    // Runs whatever the result of the store change was, so a failure there does not keep the
    // desktop from being restored.
    if (record->desktop) (void)peers.WriteDesktopProxy(record->username, *record->desktop);
}

namespace {

// The machine's own settings, without the service's components.
class MachineProxyPeers final : public SystemProxyPeers {
public:
    // The restore calls only ConsoleUserName, SetProxyConfiguration and WriteDesktopProxy, which
    // the base class implements. The overrides here exist to make the class concrete and do
    // nothing beyond returning neutral values.
    std::string GetConfig(const std::string&, const std::string& defaultValue) override { return defaultValue; }
    void SetConfig(const std::string&, const std::string&) override {}
    bool SubscribeEtag(const std::shared_ptr<config::EtagSettingHandler>&, boost::signals2::connection&) override {
        return false;
    }
    std::shared_ptr<util::ThreadPool> GlobalPool() override { return nullptr; }
    bool HasInterceptor() override { return false; }
    boost::system::error_code SendProxyPort(uint16_t) override { return {}; }
    void AddIpBypass(const boost::asio::ip::address&) override {}
    void RemoveIpBypass(const boost::asio::ip::address&) override {}
    void Diagnostic(const std::string&) override {}
    proxycomm::AcceptorOptions MakeAcceptorOptions(uint32_t) override { return {}; }
};

}  // namespace

void RestoreAPCSettingsIfAppropriate_dsk() {
    MachineProxyPeers peers;
    RestoreAPCSettingsIfAppropriate_dsk(peers);
}

}  // namespace veyra
