#include "SystemdServiceActivation.h"

#include <gio/gio.h>

#include <functional>
#include <map>

namespace veyra::statusapp {
namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";

class SystemdServiceActivation final : public platform::SystemServiceActivation {
public:
    explicit SystemdServiceActivation(std::string unit) : m_unit(std::move(unit)) {}
    ~SystemdServiceActivation() override {
        if (m_bus && m_subscription) g_dbus_connection_signal_unsubscribe(m_bus, m_subscription);
        if (m_bus) g_object_unref(m_bus);
    }

    void Activate(std::function<void(bool, const std::string&)> done) override {
        GError* error = nullptr;
        if (!Bus(&error)) return Fail(done, error);
        m_pending = std::move(done);
        g_dbus_connection_call(
            m_bus, kSystemd, kManagerPath, kManager, "StartUnit", g_variant_new("(ss)", m_unit.c_str(), "replace"),
            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, 30000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer self) {
                static_cast<SystemdServiceActivation*>(self)->Started(G_DBUS_CONNECTION(source), result);
            },
            this);
    }

    void Deactivate(std::function<void(bool, bool, const std::string&)> done) override {
        // The service is stopped by the root uninstall tool (the desktop user may start it, never
        // stop it): letting go means telling whether it is installed at all.
        GError* error = nullptr;
        if (!Bus(&error)) {
            const std::string text = error->message;
            g_error_free(error);
            return done(false, false, text);
        }
        GVariant* reply = g_dbus_connection_call_sync(m_bus, kSystemd, kManagerPath, kManager, "LoadUnit",
                                                      g_variant_new("(s)", m_unit.c_str()), G_VARIANT_TYPE("(o)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (!reply) {
            const std::string text = error->message;
            g_error_free(error);
            return done(false, true, text);
        }
        g_variant_unref(reply);
        done(true, false, "");
    }

private:
    bool Bus(GError** error) {
        if (m_bus) return true;
        m_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
        if (!m_bus) return false;
        m_subscription = g_dbus_connection_signal_subscribe(
            m_bus, kSystemd, kManager, "JobRemoved", kManagerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer self) { static_cast<SystemdServiceActivation*>(self)->JobRemoved(parameters); },
            this, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(m_bus, kSystemd, kManagerPath, kManager, "Subscribe", nullptr,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        return true;
    }

    static void Fail(const std::function<void(bool, const std::string&)>& done, GError* error) {
        std::string text = error ? error->message : "unknown error";
        if (error) {
            g_dbus_error_strip_remote_error(error);
            text = error->message;
            g_error_free(error);
        }
        done(false, text);
    }

    void Started(GDBusConnection* bus, GAsyncResult* result) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(bus, result, &error);
        auto done = std::move(m_pending);
        m_pending = nullptr;
        if (!reply) return Fail(done, error);
        const gchar* job = nullptr;
        g_variant_get(reply, "(&o)", &job);
        m_job = job;
        g_variant_unref(reply);
        m_pending = std::move(done);
        auto early = m_finished.find(m_job);
        if (early != m_finished.end()) Finish(early->second);
    }

    void JobRemoved(GVariant* parameters) {
        guint32 id = 0;
        const gchar* job = nullptr;
        const gchar* unit = nullptr;
        const gchar* result = nullptr;
        g_variant_get(parameters, "(u&o&s&s)", &id, &job, &unit, &result);
        if (m_unit != unit) return;
        if (m_job.empty() || m_job != job) {
            // The job's end can arrive before the reply that names it.
            m_finished[job] = result;
            return;
        }
        Finish(result);
    }

    void Finish(const std::string& result) {
        auto done = std::move(m_pending);
        m_pending = nullptr;
        m_job.clear();
        m_finished.clear();
        if (!done) return;
        if (result == "done")
            done(true, "");
        else
            done(false, "Job for " + m_unit + " failed: " + result);
    }

    std::string m_unit;
    GDBusConnection* m_bus = nullptr;
    guint m_subscription = 0;
    std::function<void(bool, const std::string&)> m_pending;
    std::string m_job;
    std::map<std::string, std::string> m_finished;
};

}  // namespace

std::shared_ptr<platform::SystemServiceActivation> CreateSystemdServiceActivation(const std::string& unit) {
    return std::make_shared<SystemdServiceActivation>(unit);
}

}  // namespace veyra::statusapp
