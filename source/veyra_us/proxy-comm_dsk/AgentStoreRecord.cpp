/*
 * Saves the proxy store's setting for a network service in a small JSON file before a switch and
 * puts it back afterwards. RememberStoreBeforeSwitch loads the record, adds a snapshot of a
 * service it does not hold yet and writes the whole record anew. RestoreStoreAfterSwitch loads it,
 * restores the entries that still show a PAC URL of the agent and deletes the file unless a
 * service has to be tried again. Both hold one process-wide lock throughout, because the file is
 * shared state that is read, changed and replaced as a whole. Remembering has to come before the
 * store is changed, or the snapshot would show the agent's own URL.
 */
#include "veyra_us/proxy-comm_dsk/AgentStoreRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "logging/TraceLog.h"
#include "netproxy/ProxySettingsStore.h"
#include "util/obfuscation_us/AtomicFile.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "veyra_us/proxy-comm_dsk/ProxyCommImpl_dsk.h"

namespace veyra {

using namespace logging;
namespace json = boost::json;

namespace {

// Checked twice in Read: against the size from fstat and against the bytes really read, because
// the file can grow in between.
constexpr off_t kMaxRecordSize = 64 * 1024;
// Enforced when parsing and when adding, so a record written here is never refused later for its
// number of services: the 64th is taken, the 65th is not.
constexpr std::size_t kMaxServices = 64;

// An empty optional and an empty string differ throughout: the first means the store had no such
// value, the second that it held an empty one.
struct Record {
    std::optional<std::string> primary;
    std::map<std::string, platform::AutoProxySnapshot> services;
};

// The mutex is not recursive, so neither public function may call the other while holding it.
std::mutex& RecordLock() {
    static std::mutex lock;
    return lock;
}

json::value OptionalText(const std::optional<std::string>& text) {
    return text ? json::value(*text) : json::value(nullptr);
}

// The primary inside a snapshot is not written per service; it survives only through
// record.primary.
std::string Serialize(const Record& record) {
    json::object services;
    for (const auto& [name, snapshot] : record.services) {
        json::object entry;
        entry["exists"] = snapshot.serviceExists;
        entry["enable"] = snapshot.autoConfigEnable ? json::value(*snapshot.autoConfigEnable) : json::value(nullptr);
        entry["url"] = OptionalText(snapshot.autoConfigUrl);
        services[name] = std::move(entry);
    }
    json::object root;
    root["primary"] = OptionalText(record.primary);
    root["services"] = std::move(services);
    return json::serialize(root);
}

// A missing key and a null both succeed and leave `out` untouched, so the caller has to pass an
// empty optional. Only a value of another type fails.
bool ReadOptionalText(const json::object& object, const char* key, std::optional<std::string>& out) {
    const json::value* value = object.if_contains(key);
    if (!value || value->is_null()) return true;
    if (!value->is_string()) return false;
    out = std::string(value->as_string());
    return true;
}

// Fills the record while it goes, so after a failure it may hold some of the services. Callers
// must discard it unless the result is true.
bool Parse(const std::string& text, Record& record) {
    boost::system::error_code error;
    const json::value root = json::parse(text, error);
    if (error || !root.is_object()) return false;
    if (!ReadOptionalText(root.as_object(), "primary", record.primary)) return false;
    const json::value* services = root.as_object().if_contains("services");
    if (!services || !services->is_object() || services->as_object().size() > kMaxServices) return false;
    for (const auto& [name, value] : services->as_object()) {
        if (!value.is_object()) return false;
        const json::object& entry = value.as_object();
        platform::AutoProxySnapshot snapshot;
        const json::value* exists = entry.if_contains("exists");
        if (!exists || !exists->is_bool()) return false;
        snapshot.serviceExists = exists->as_bool();
        if (const json::value* enable = entry.if_contains("enable"); enable && !enable->is_null()) {
            // Checked before the cast so that a large number is refused instead of wrapped:
            // 3000000000 fits int64 but not a 32-bit int. A fraction such as 1.0 is refused as
            // well.
            if (!enable->is_int64() || enable->as_int64() < std::numeric_limits<int>::min() ||
                enable->as_int64() > std::numeric_limits<int>::max())
                return false;
            snapshot.autoConfigEnable = static_cast<int>(enable->as_int64());
        }
        if (!ReadOptionalText(entry, "url", snapshot.autoConfigUrl)) return false;
        record.services[std::string(name)] = std::move(snapshot);
    }
    return true;
}

// kNone is kept for a file that does not exist. A link, a foreign owner, a failed read or bad JSON
// all count as kUnusable, which the callers log and clear away.
enum class ReadResult { kNone, kRead, kUnusable };

// The record file: a regular file of the agent's own user (never through a link) of a size the
// agent writes, that parses.
ReadResult Read(const std::string& path, Record& record) {
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from hanging on a FIFO.
    // The checks then use the descriptor, so the file examined is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadResult::kNone : ReadResult::kUnusable;
    struct stat info {};
    std::string text;
    // Mask 022 refuses files that group or others can write: 0600 passes, 0664 does not.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
              (info.st_mode & 022) == 0 && info.st_size <= kMaxRecordSize;
    if (ok) {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
            if (text.size() > static_cast<std::size_t>(kMaxRecordSize)) {
                ok = false;
                break;
            }
        }
    }
    ::close(fd);
    if (!ok || !Parse(text, record)) return ReadResult::kUnusable;
    return ReadResult::kRead;
}

// Mode 0600 also satisfies the permission check that Read makes on the next load.
bool Write(const std::string& path, const Record& record) {
    const char* step = nullptr;
    if (const auto error = util::WriteFileAtomically(path, Serialize(record), 0600, &step)) {
        VEYRA_TRACE(eLogError, "Proxy store record %s not written (%s: %d - %s)", path.c_str(), step ? step : "",
                    error.value(), error.message().c_str());
        return false;
    }
    return true;
}

// Matches whatever the port and digest are, so a URL left by an earlier run is recognised too.
bool IsAgentUrl(const std::optional<std::string>& url) { return url && IsLocalPacUrl(*url); }

// A service without automatic proxy as the store has always been told so: an empty URL, switched off.
platform::AutoProxySnapshot NoAutomaticProxy(platform::AutoProxySnapshot snapshot) {
    snapshot.serviceExists = true;
    snapshot.autoConfigUrl = std::string();
    snapshot.autoConfigEnable = 0;
    return snapshot;
}

// No record: the primary service still pointed at a PAC URL of the agent is switched off.
void SwitchOffLeftover(platform::ProxySettingsStore& store, const char* occasion) {
    // The empty service name serves only to learn which service is primary; the second snapshot
    // then reads that service's own setting.
    platform::AutoProxySnapshot whole;
    if (!store.SnapshotAutoProxy(std::string(), whole) || !whole.primary) return;
    platform::AutoProxySnapshot primary;
    if (!store.SnapshotAutoProxy(*whole.primary, primary) || !IsAgentUrl(primary.autoConfigUrl)) return;
    VEYRA_TRACE(eLogWarning, "Proxy store of %s still names the agent's PAC URL %s (%s); switching it off",
                whole.primary->c_str(), primary.autoConfigUrl->c_str(), occasion);
    const platform::AutoProxySnapshot off = NoAutomaticProxy(primary);
    if (const auto error = store.RestoreAutoProxy(*whole.primary, off))
        VEYRA_TRACE(eLogError, "Proxy store of %s not switched off (%d - %s)", whole.primary->c_str(), error.value(),
                    error.message().c_str());
}

}  // namespace

std::string GetAgentStoreRecordPath() { return util::GetApplicationDataDirectory() + "/" + kAgentStoreRecordFileName; }

bool RememberStoreBeforeSwitch(const std::string& service) {
    if (service.empty()) return true;  // nothing is switched without a service
    std::lock_guard lock(RecordLock());
    const std::string path = GetAgentStoreRecordPath();
    Record record;
    const ReadResult read = Read(path, record);
    if (read == ReadResult::kUnusable) {
        VEYRA_TRACE(eLogError, "Proxy store record %s cannot be used; it is replaced", path.c_str());
        // Drops whatever Parse had filled in before it failed.
        record = Record();
    } else if (read == ReadResult::kRead && record.services.count(service) > 0) {
        // After the first switch the store holds the agent's URL, so a new snapshot would
        // overwrite the setting worth keeping.
        return true;  // the setting from before the first switch stays
    }
    const auto store = platform::GetProxySettingsStore();
    platform::AutoProxySnapshot snapshot;
    if (!store->SnapshotAutoProxy(service, snapshot)) return false;
    // Taken with the first service only, because the agent's switch can change the primary before
    // a second service is recorded.
    if (record.services.empty()) record.primary = snapshot.primary;
    if (IsAgentUrl(snapshot.autoConfigUrl)) {
        VEYRA_TRACE(eLogWarning, "Proxy store of %s names the agent's PAC URL already; recorded as no automatic proxy",
                    service.c_str());
        // Recorded as null, which the restore turns into an empty URL, switched off.
        snapshot.autoConfigUrl.reset();
        snapshot.autoConfigEnable = 0;
    }
    if (record.services.size() >= kMaxServices) return false;
    snapshot.primary.reset();  // kept once for the whole record
    record.services[service] = snapshot;
    return Write(path, record);
}

bool RestoreStoreAfterSwitch(const char* occasion) {
    std::lock_guard lock(RecordLock());
    const std::string path = GetAgentStoreRecordPath();
    const auto store = platform::GetProxySettingsStore();
    Record record;
    const ReadResult read = Read(path, record);
    if (read != ReadResult::kRead) {
        if (read == ReadResult::kUnusable) {
            VEYRA_TRACE(eLogError, "Proxy store record %s cannot be used; it is removed", path.c_str());
            ::unlink(path.c_str());
        }
        SwitchOffLeftover(*store, occasion);
        // An unusable record still counts as found, and ReviewProxyConfiguration then leaves the
        // store alone. Without a record it goes on to the user's saved settings.
        return read == ReadResult::kUnusable;
    }
    // One failure keeps the whole file. Services already restored do no harm in the next attempt:
    // their URL is no longer the agent's, so they are skipped as changed.
    bool keep = false;
    for (const auto& [service, saved] : record.services) {
        platform::AutoProxySnapshot now;
        if (!store->SnapshotAutoProxy(service, now)) {
            keep = true;  // tried again at the next stop or start
            continue;
        }
        if (!IsAgentUrl(now.autoConfigUrl)) {
            VEYRA_TRACE(eLogInfo, "Proxy store of %s was changed since the agent set it; left as it is (%s)",
                        service.c_str(), occasion);
            continue;
        }
        platform::AutoProxySnapshot restored = saved;
        // Only an absent URL is replaced. A recorded empty string goes back as it was, together
        // with its recorded enable value.
        if (!restored.autoConfigUrl) restored = NoAutomaticProxy(restored);
        // The agent made the service primary; a primary somebody chose since stays.
        restored.primary = now.primary == service ? record.primary : now.primary;
        VEYRA_TRACE(eLogInfo, "Restoring the proxy store of %s to %s (%s)", service.c_str(),
                    saved.autoConfigUrl ? saved.autoConfigUrl->c_str() : "no automatic proxy", occasion);
        if (const auto error = store->RestoreAutoProxy(service, restored)) {
            VEYRA_TRACE(eLogError, "Proxy store of %s not restored (%d - %s)", service.c_str(), error.value(),
                        error.message().c_str());
            keep = true;
        }
    }
    if (!keep && ::unlink(path.c_str()) != 0 && errno != ENOENT)
        VEYRA_TRACE(eLogError, "Proxy store record %s not removed (%d)", path.c_str(), errno);
    return true;
}

}  // namespace veyra
