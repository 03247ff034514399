#pragma once
// How the status model's notifications reach the interface code: each is posted by name, with its
// user info, and delivered later to the observers of that name on the interface's main loop, in the
// order of posting. Posting never waits for an observer.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _GMainContext GMainContext;

namespace veyra::status {

using UserInfo = std::map<std::string, std::string>;

// The names of the model's notifications, and the key of VeyraDCommConnChanged's user info.
inline constexpr const char* kVeyraSettingsChanged = "VeyraSettingsChanged";
inline constexpr const char* kVeyraAuthRequired = "VeyraAuthRequired";
inline constexpr const char* kVeyraStatusChanged = "VeyraStatusChanged";
inline constexpr const char* kVeyraUserNotification = "VeyraUserNotification";
inline constexpr const char* kVeyraUpdateMessages = "VeyraUpdateMessages";
inline constexpr const char* kVeyraVerInfoReceived = "VeyraVerInfoReceived";
inline constexpr const char* kVeyraUpdaterFailed = "VeyraUpdaterFailed";
inline constexpr const char* kVeyraUpdaterDownloadSucceeded = "VeyraUpdaterDownloadSucceeded";
inline constexpr const char* kVeyraDCommConnChanged = "VeyraDCommConnChanged";
inline constexpr const char* kVeyraEmulateUpdateClick = "VeyraEmulateUpdateClick";
inline constexpr const char* kVeyraOpenApplication = "VeyraOpenApplication";
inline constexpr const char* kVeyraReloadExt = "VeyraReloadExt";
inline constexpr const char* kVeyraEnableWebViewDevTools = "VeyraEnableWebViewDevTools";
inline constexpr const char* kVeyraSamlLogout = "VeyraSamlLogout";
inline constexpr const char* kVeyraDumpCookies = "VeyraDumpCookies";
// A warning the interface shows as an alert on its main window ("message": the text).
inline constexpr const char* kVeyraShowAlert = "VeyraShowAlert";
inline constexpr const char* kConnectedKey = "connected";

class ModelEventBus {
public:
    using Observer = std::function<void(const std::string& name, const UserInfo& info)>;
    virtual ~ModelEventBus() = default;
    // Queues the notification; returns at once, also on the main loop's own thread.
    virtual void Post(const std::string& name, UserInfo info = {}) = 0;
    // Observers of one name (every name for "*"), called on the main loop.
    virtual void AddObserver(const std::string& name, Observer observer) = 0;
};

// The bus on a GLib main context (the default one when null): every post becomes an idle source of
// that context, which calls the name's observers.
class GLibModelEventBus final : public ModelEventBus, public std::enable_shared_from_this<GLibModelEventBus> {
public:
    static std::shared_ptr<GLibModelEventBus> Create(GMainContext* context = nullptr);
    ~GLibModelEventBus() override;

    void Post(const std::string& name, UserInfo info = {}) override;
    void AddObserver(const std::string& name, Observer observer) override;

private:
    explicit GLibModelEventBus(GMainContext* context);
    void Deliver(const std::string& name, const UserInfo& info);

    GMainContext* m_context;
    std::mutex m_mutex;
    std::multimap<std::string, Observer> m_observers;
};

}  // namespace veyra::status
