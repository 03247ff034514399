#include "linux/netproxy/FileProxySettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "paths/PathResolver.h"

namespace veyra::platform {

namespace json = boost::json;

namespace {

boost::system::error_code Errno(int value) {
    return boost::system::error_code(value, boost::system::system_category());
}

// The store's content; a missing file is an empty store. A file that exists but does not hold a
// JSON object sets `error`, so that a change never replaces it with only the new settings.
json::object Load(const std::string& path, boost::system::error_code& error) {
    error.clear();
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    std::stringstream text;
    text << file.rdbuf();
    json::value value = json::parse(text.str(), error);
    if (error) return {};
    if (!value.is_object()) {
        error = Errno(EILSEQ);
        return {};
    }
    return value.as_object();
}

json::object Load(const std::string& path) {
    boost::system::error_code ignored;
    return Load(path, ignored);
}

boost::system::error_code Save(const std::string& path, const json::object& root) {
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Errno(errno);
    const std::string text = json::serialize(root);
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return Errno(error);
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return Errno(error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return Errno(error);
    }
    return {};
}

std::optional<int> Number(const json::object& object, const char* key) {
    const json::value* value = object.if_contains(key);
    if (!value) return std::nullopt;
    if (value->is_int64()) return static_cast<int>(value->as_int64());
    if (value->is_uint64()) return static_cast<int>(value->as_uint64());
    if (value->is_bool()) return value->as_bool() ? 1 : 0;
    return std::nullopt;
}

std::optional<std::string> Text(const json::object& object, const char* key) {
    const json::value* value = object.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
}

std::optional<uint16_t> Port(const json::object& object, const char* key) {
    auto number = Number(object, key);
    if (!number || *number < 0 || *number > 65535) return std::nullopt;
    return static_cast<uint16_t>(*number);
}

ProxySettings ToSettings(const json::object& object) {
    ProxySettings settings;
    settings.autoConfigEnable = Number(object, "ProxyAutoConfigEnable");
    settings.autoConfigUrl = Text(object, "ProxyAutoConfigURLString");
    settings.httpEnable = Number(object, "HTTPEnable");
    settings.httpProxy = Text(object, "HTTPProxy");
    settings.httpPort = Port(object, "HTTPPort");
    settings.httpsEnable = Number(object, "HTTPSEnable");
    settings.httpsProxy = Text(object, "HTTPSProxy");
    settings.httpsPort = Port(object, "HTTPSPort");
    if (const json::value* list = object.if_contains("ExceptionsList"); list && list->is_array())
        for (const auto& item : list->as_array())
            if (item.is_string()) settings.exceptions.emplace_back(item.as_string());
    settings.excludeSimpleHostnames = Number(object, "ExcludeSimpleHostnames");
    return settings;
}

bool ReadFrom(const json::object& root, const std::string& service, ProxySettings& settings) {
    const json::value* services = root.if_contains("services");
    if (!services || !services->is_object()) return false;
    const json::value* entry = services->as_object().if_contains(service);
    if (!entry || !entry->is_object()) return false;
    settings = ToSettings(entry->as_object());
    return true;
}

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

bool FileProxySettingsStore::ReadCurrent(ProxySettings& settings) {
    std::lock_guard lock(m_mutex);
    const json::object root = Load(Path());
    const json::value* primary = root.if_contains("primary");
    if (!primary || !primary->is_string()) return false;
    return ReadFrom(root, std::string(primary->as_string()), settings);
}

bool FileProxySettingsStore::ReadService(const std::string& service, ProxySettings& settings) {
    std::lock_guard lock(m_mutex);
    return ReadFrom(Load(Path()), service, settings);
}

boost::system::error_code FileProxySettingsStore::SetAutoProxyUrl(const std::string& service, const std::string& url) {
    std::lock_guard lock(m_mutex);
    const std::string path = Path();
    boost::system::error_code error;
    json::object root = Load(path, error);
    if (error) return error;  // an unreadable store is kept as it is
    json::object& entry = ServiceEntry(root, service);
    entry["ProxyAutoConfigURLString"] = url;
    entry["ProxyAutoConfigEnable"] = 1;
    root["primary"] = service;
    return Save(path, root);
}

boost::system::error_code FileProxySettingsStore::SetAutoProxyState(const std::string& service, bool enabled) {
    std::lock_guard lock(m_mutex);
    const std::string path = Path();
    boost::system::error_code error;
    json::object root = Load(path, error);
    if (error) return error;  // an unreadable store is kept as it is
    ServiceEntry(root, service)["ProxyAutoConfigEnable"] = enabled ? 1 : 0;
    return Save(path, root);
}

namespace {
std::mutex g_mutex;
std::shared_ptr<ProxySettingsStore> g_store;
}  // namespace

std::shared_ptr<ProxySettingsStore> GetProxySettingsStore() {
    static const auto file = std::make_shared<FileProxySettingsStore>();
    std::lock_guard lock(g_mutex);
    return g_store ? g_store : file;
}

void SetProxySettingsStore(std::shared_ptr<ProxySettingsStore> store) {
    std::lock_guard lock(g_mutex);
    g_store = std::move(store);
}

}  // namespace veyra::platform
