/*
 * Keeps proxy settings per service in a JSON file and gives out the store that the program uses.
 * Readers load the whole file and pick one service's entry out of it. Changes go through Update,
 * which loads, edits and saves under a lock file, so that two processes do not overwrite each
 * other's settings. Save replaces the file by a rename, so a reader sees the old content or the
 * new and needs no file lock. Within one store object a mutex also puts the threads in order.
 */
#include "linux/netproxy/FileProxySettingsStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "logging/TraceLog.h"
#include "paths/PathResolver.h"
#include "service/ReplaceableService.h"

namespace veyra::platform {

namespace json = boost::json;

namespace {

// Far above any real store; a larger file is not read into memory.
constexpr size_t kMaxStoreSize = 16 * 1024 * 1024;

boost::system::error_code Errno(int value) {
    return boost::system::error_code(value, boost::system::system_category());
}

// The store's content; a missing file is an empty store. A file that cannot be opened or read, or
// that does not hold a JSON object, sets `error`, so that a change never replaces it with only the
// new settings.
json::object Load(const std::string& path, boost::system::error_code& error) {
    error.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) error = Errno(errno);
        return {};
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = Errno(errno);
            ::close(fd);
            return {};
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
        // Checked while reading, so the limit holds whatever size the file claims to have. A store
        // of exactly 16 MiB passes, and text never grows more than one chunk beyond it.
        if (text.size() > kMaxStoreSize) {
            error = Errno(EFBIG);
            ::close(fd);
            return {};
        }
    }
    ::close(fd);
    // An existing file of 0 bytes is not valid JSON and ends as an error here, unlike a missing
    // file.
    json::value value = json::parse(text, error);
    if (error) return {};
    if (!value.is_object()) {
        // Valid JSON of another kind, such as a list, is refused: the callers look up keys in an
        // object.
        error = Errno(EILSEQ);
        return {};
    }
    return value.as_object();
}

// Reads of the store report an unusable file in the trace and give no settings.
json::object LoadForReading(const std::string& path) {
    boost::system::error_code error;
    json::object root = Load(path, error);
    if (error)
        VEYRA_TRACE(logging::eLogError, "Proxy store %s cannot be read: %s", path.c_str(), error.message().c_str());
    return root;
}

// The store's directory, for the temporary file and its flush.
std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    // "a.json" gives ".", "/a.json" gives "/", and "/x/y/a.json" gives "/x/y".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A new file created exclusively beside the store (never one that exists, never through a link),
// mode 0600, flushed, then renamed over the store.
boost::system::error_code Save(const std::string& path, const json::object& root) {
    // The temporary file lies in the store's own directory because rename() cannot move a file to
    // another file system.
    std::string pattern = path + ".XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Errno(errno);
    // mkostemp has put the real name into pattern, and this is what the cleanup and the rename
    // use.
    const std::string temporary = pattern;
    // Takes the error number as an argument, so the value is fixed before close and unlink can
    // change errno.
    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return Errno(error);
    };
    // The umask may have taken bits from the mode at creation; this sets it whatever the umask is.
    if (::fchmod(fd, 0600) != 0) return abandon(errno);
    const std::string text = json::serialize(root);
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        // A write may take fewer bytes than offered, so the loop goes on from where it stopped.
        written += static_cast<size_t>(n);
    }
    // The content must be on disk before the rename. Otherwise a crash could leave the store's
    // name on an empty or partial file.
    if (::fsync(fd) != 0) return abandon(errno);
    // A failed close is not tried again, since the descriptor is already gone on Linux; that is
    // why abandon is not used from here on.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return Errno(error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return Errno(error);
    }
    // Flushing the directory makes the rename itself last through a crash. The new store is
    // already in place by now, so a failure here does not turn the change into an error.
    const int dirFd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return {};
}

// An exclusive lock between the processes that change the store: flock on "<store>.lock", a file
// of mode 0600 that is never a link. Held for the object's life.
class StoreLock {
public:
    explicit StoreLock(const std::string& path) {
        // The lock needs a file of its own. Save puts a new file under the store's name, so a lock
        // on the store would stay with the old one and the next process would lock a different
        // file.
        const std::string lockPath = path + ".lock";
        m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            m_error = Errno(errno);
            return;
        }
        // Waits without a time limit until the holder lets go.
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            m_error = Errno(errno);
            ::close(m_fd);
            m_fd = -1;
            return;
        }
    }
    ~StoreLock() {
        // Closing the descriptor gives the lock up. The lock file stays, ready for the next
        // change.
        if (m_fd >= 0) ::close(m_fd);
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    const boost::system::error_code& Error() const { return m_error; }

private:
    int m_fd = -1;
    boost::system::error_code m_error;
};

// Reads the store, applies the change and writes it back, all under the lock; a store that cannot
// be read is reported and kept as it is.
template <typename Change>
boost::system::error_code Update(const std::string& path, Change change) {
    // Taken before the load and held until after the save. If two processes both loaded first and
    // then saved, the second would write back a store without the first one's change.
    const StoreLock lock(path);
    if (lock.Error()) {
        VEYRA_TRACE(logging::eLogError, "Unable to lock %s.lock: %s", path.c_str(), lock.Error().message().c_str());
        return lock.Error();
    }
    boost::system::error_code error;
    json::object root = Load(path, error);
    if (error) {
        VEYRA_TRACE(logging::eLogError, "Proxy store %s cannot be read (%s); it is kept as it is", path.c_str(),
                    error.message().c_str());
        return error;
    }
    change(root);
    if (const auto ec = Save(path, root)) {
        VEYRA_TRACE(logging::eLogError, "Proxy store %s cannot be written: %s", path.c_str(), ec.message().c_str());
        return ec;
    }
    return {};
}

// A whole number of the int range; anything else (a fraction, a number too large) is no value.
std::optional<int> Number(const json::object& object, const char* key) {
    const json::value* value = object.if_contains(key);
    if (!value) return std::nullopt;
    // The parser stores a whole number as int64 when it fits, so 3128 arrives here, while 3128.0
    // is a double and falls through to no value.
    if (value->is_int64()) {
        const int64_t number = value->as_int64();
        if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(number);
    }
    if (value->is_uint64()) return std::nullopt;  // beyond int64, so beyond int
    // true and false count as 1 and 0, so an enable flag may be written either way.
    if (value->is_bool()) return value->as_bool() ? 1 : 0;
    return std::nullopt;
}

std::optional<std::string> Text(const json::object& object, const char* key) {
    const json::value* value = object.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
}

// 0 and 65535 are accepted; 70000 and -1 give no value.
std::optional<uint16_t> Port(const json::object& object, const char* key) {
    auto number = Number(object, key);
    if (!number || *number < 0 || *number > 65535) return std::nullopt;
    return static_cast<uint16_t>(*number);
}

// A proxy whose port is present but no port (beyond 65535, negative, not a whole number) is not
// used at all: taking another port in its place would send the traffic somewhere else.
void ProxyAndPort(const json::object& object, const char* hostKey, const char* portKey,
                  std::optional<std::string>& host, std::optional<uint16_t>& port) {
    host = Text(object, hostKey);
    port = Port(object, portKey);
    // With "HTTPPort": 70000 the host is dropped. With no HTTPPort at all the host stays and the
    // port is left empty for the user of the settings to deal with.
    if (!port && object.contains(portKey)) {
        VEYRA_TRACE(logging::eLogError, "Proxy store: %s is not a port; the proxy is not used", portKey);
        host.reset();
    }
}

// A key that is missing or of the wrong type leaves its field empty rather than failing the whole
// entry.
ProxySettings ToSettings(const json::object& object) {
    ProxySettings settings;
    settings.autoConfigEnable = Number(object, "ProxyAutoConfigEnable");
    settings.autoConfigUrl = Text(object, "ProxyAutoConfigURLString");
    settings.httpEnable = Number(object, "HTTPEnable");
    ProxyAndPort(object, "HTTPProxy", "HTTPPort", settings.httpProxy, settings.httpPort);
    settings.httpsEnable = Number(object, "HTTPSEnable");
    ProxyAndPort(object, "HTTPSProxy", "HTTPSPort", settings.httpsProxy, settings.httpsPort);
    // Items that are not strings are skipped and the rest of the list is kept.
    if (const json::value* list = object.if_contains("ExceptionsList"); list && list->is_array())
        for (const auto& item : list->as_array())
            if (item.is_string()) settings.exceptions.emplace_back(item.as_string());
    settings.excludeSimpleHostnames = Number(object, "ExcludeSimpleHostnames");
    return settings;
}

// Returns false and leaves settings untouched when the service has no entry.
bool ReadFrom(const json::object& root, const std::string& service, ProxySettings& settings) {
    const json::value* services = root.if_contains("services");
    if (!services || !services->is_object()) return false;
    const json::value* entry = services->as_object().if_contains(service);
    if (!entry || !entry->is_object()) return false;
    settings = ToSettings(entry->as_object());
    return true;
}

// Finds the service's entry, creating "services" and the entry where they are missing; operator[]
// adds a null value, which then becomes an object. A value of another type in either place is
// replaced. The reference points into root, so it must not be used after the entry is erased.
json::object& ServiceEntry(json::object& root, const std::string& service) {
    json::value& services = root["services"];
    if (!services.is_object()) services = json::object();
    json::value& entry = services.as_object()[service];
    if (!entry.is_object()) entry = json::object();
    return entry.as_object();
}

}  // namespace

std::string FileProxySettingsStore::Path() const {
    return m_path.empty() ? DataDirectory() + "/" + kProxySettingsFileName : m_path;
}

// "primary" names the service whose settings are current. Without it, or when it names a service
// with no entry, there are none and the result is false.
bool FileProxySettingsStore::ReadCurrent(ProxySettings& settings) {
    std::lock_guard lock(m_mutex);
    const json::object root = LoadForReading(Path());
    const json::value* primary = root.if_contains("primary");
    if (!primary || !primary->is_string()) return false;
    return ReadFrom(root, std::string(primary->as_string()), settings);
}

bool FileProxySettingsStore::ReadService(const std::string& service, ProxySettings& settings) {
    std::lock_guard lock(m_mutex);
    return ReadFrom(LoadForReading(Path()), service, settings);
}

boost::system::error_code FileProxySettingsStore::SetAutoProxyUrl(const std::string& service, const std::string& url) {
    std::lock_guard lock(m_mutex);
    // The URL, the enable flag and the primary service change in a single save, so no reader sees
    // one of them without the others.
    return Update(Path(), [&](json::object& root) {
        json::object& entry = ServiceEntry(root, service);
        entry["ProxyAutoConfigURLString"] = url;
        entry["ProxyAutoConfigEnable"] = 1;
        root["primary"] = service;
    });
}

// Leaves the URL and the primary service as they are. A service without an entry gets one that
// holds just the flag.
boost::system::error_code FileProxySettingsStore::SetAutoProxyState(const std::string& service, bool enabled) {
    std::lock_guard lock(m_mutex);
    return Update(Path(),
                  [&](json::object& root) { ServiceEntry(root, service)["ProxyAutoConfigEnable"] = enabled ? 1 : 0; });
}

bool FileProxySettingsStore::SnapshotAutoProxy(const std::string& service, AutoProxySnapshot& snapshot) {
    std::lock_guard lock(m_mutex);
    boost::system::error_code error;
    // Uses Load and not LoadForReading, because an unreadable store must fail here. As an empty
    // snapshot it would make RestoreAutoProxy erase settings that were there. A missing file is
    // different: it succeeds and records that nothing was set.
    const json::object root = Load(Path(), error);
    if (error) {
        VEYRA_TRACE(logging::eLogError, "Proxy store %s cannot be read: %s", Path().c_str(), error.message().c_str());
        return false;
    }
    snapshot = AutoProxySnapshot();
    snapshot.primary = Text(root, "primary");
    const json::value* services = root.if_contains("services");
    const json::value* entry = services && services->is_object() ? services->as_object().if_contains(service) : nullptr;
    if (entry && entry->is_object()) {
        snapshot.serviceExists = true;
        snapshot.autoConfigEnable = Number(entry->as_object(), "ProxyAutoConfigEnable");
        snapshot.autoConfigUrl = Text(entry->as_object(), "ProxyAutoConfigURLString");
    }
    return true;
}

// Puts the three recorded things back: URL, enable flag and primary service. A value that was
// absent in the snapshot is erased, not set to an empty one. The entry's other keys, such as the
// HTTP proxy, keep what they hold now.
boost::system::error_code FileProxySettingsStore::RestoreAutoProxy(const std::string& service,
                                                                   const AutoProxySnapshot& snapshot) {
    std::lock_guard lock(m_mutex);
    return Update(Path(), [&](json::object& root) {
        json::object& entry = ServiceEntry(root, service);
        if (snapshot.autoConfigUrl)
            entry["ProxyAutoConfigURLString"] = *snapshot.autoConfigUrl;
        else
            entry.erase("ProxyAutoConfigURLString");
        if (snapshot.autoConfigEnable)
            entry["ProxyAutoConfigEnable"] = *snapshot.autoConfigEnable;
        else
            entry.erase("ProxyAutoConfigEnable");
        // ServiceEntry may have created the entry just above. It goes away again if the snapshot
        // had none and nothing else has been stored in it since; entry is not used after this.
        if (!snapshot.serviceExists && entry.empty()) root["services"].as_object().erase(service);
        if (snapshot.primary)
            root["primary"] = *snapshot.primary;
        else
            root.erase("primary");
    });
}

namespace {
// constinit makes the compiler insist on constant initialization, so code that runs before main
// can already use it.
constinit ReplaceableService<ProxySettingsStore> g_store;
}  // namespace

std::shared_ptr<ProxySettingsStore> GetProxySettingsStore() {
    // One shared object for all callers, so that its mutex really orders their threads. It is
    // built at the first call.
    static const std::shared_ptr<ProxySettingsStore> file = std::make_shared<FileProxySettingsStore>();
    return g_store.Get(file);
}

void SetProxySettingsStore(std::shared_ptr<ProxySettingsStore> store) { g_store.Set(std::move(store)); }

}  // namespace veyra::platform
