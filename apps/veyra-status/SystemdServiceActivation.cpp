/*
 * Starts a systemd unit over the system D-Bus and reports its state to one listener. Activate asks
 * the manager for a start job, and the answer waits for the JobRemoved signal that carries the
 * job's result, where "done" means success. Requests made meanwhile share that outcome. WatchState
 * finds the unit's object, subscribes to its property changes and reads the present state; if the
 * unit could not be found, the search is repeated after the next start attempt. The asynchronous
 * replies and signals are delivered on the main loop, so one has to be running for them to arrive.
 */
#include "SystemdServiceActivation.h"

#include <gio/gio.h>

#include <functional>
#include <map>
#include <vector>

namespace veyra::statusapp {
namespace {

// The manager's path is fixed, while the unit's own object path has to be asked for with LoadUnit.
constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

class SystemdServiceActivation final : public platform::SystemServiceActivation {
public:
    explicit SystemdServiceActivation(std::string unit) : m_unit(std::move(unit)) {}
    ~SystemdServiceActivation() override {
        // Calls under way hold a plain pointer to this object. Cancelling makes them finish with
        // an error, and their callbacks then return before they touch that pointer.
        if (m_cancel) {
            g_cancellable_cancel(m_cancel);
            g_object_unref(m_cancel);
        }
        if (m_bus && m_stateSubscription) g_dbus_connection_signal_unsubscribe(m_bus, m_stateSubscription);
        if (m_bus && m_subscription) g_dbus_connection_signal_unsubscribe(m_bus, m_subscription);
        if (m_bus) g_object_unref(m_bus);
    }

    void Activate(std::function<void(bool, const std::string&)> done) override {
        GError* error = nullptr;
        if (!Bus(&error)) return Fail(done, error);
        if (m_pending) {
            // A start is under way: its outcome answers this request too.
            m_waiting.push_back(std::move(done));
            return;
        }
        m_pending = std::move(done);
        if (!m_cancel) m_cancel = g_cancellable_new();
        // The reply names only the queued job and does not say that the unit runs. The flag lets
        // the system ask the user for authorization, and "replace" lets the new job take the place
        // of a conflicting queued one.
        g_dbus_connection_call(
            m_bus, kSystemd, kManagerPath, kManager, "StartUnit", g_variant_new("(ss)", m_unit.c_str(), "replace"),
            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, 30000, m_cancel,
            [](GObject* source, GAsyncResult* result, gpointer self) {
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                    g_error_free(error);  // the activation is gone: nobody is left to answer
                    return;
                }
                static_cast<SystemdServiceActivation*>(self)->Started(reply, error);
            },
            this);
    }

    void WatchState(std::function<void(const std::string&)> changed) override {
        // There is one listener, and a later call replaces it. The cleared path makes Answer
        // search for the unit again as long as this search has not succeeded.
        m_stateChanged = std::move(changed);
        m_unitPath.clear();
        Watch();
    }

    // Works synchronously: done runs before this method returns, and the caller's thread can be
    // blocked for up to 10 seconds by the LoadUnit call. The second flag is false when the bus
    // cannot be reached and true when LoadUnit fails.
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
    // Connects on first use and keeps the connection, so later calls return at once and leave
    // error unset.
    bool Bus(GError** error) {
        if (m_bus) return true;
        m_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
        if (!m_bus) return false;
        // Subscribed as part of connecting, before a StartUnit can be sent, so the end of a quick
        // job is not missed.
        m_subscription = g_dbus_connection_signal_subscribe(
            m_bus, kSystemd, kManager, "JobRemoved", kManagerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer self) { static_cast<SystemdServiceActivation*>(self)->JobRemoved(parameters); },
            this, nullptr);
        // systemd holds back its manager signals until a client has called Subscribe. A failure is
        // ignored here and does not make the connection count as failed.
        GVariant* reply = g_dbus_connection_call_sync(m_bus, kSystemd, kManagerPath, kManager, "Subscribe", nullptr,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        return true;
    }

    // Takes over the error and frees it. The D-Bus prefix with the remote error's name is
    // stripped, which leaves text fit for a reader.
    static void Fail(const std::function<void(bool, const std::string&)>& done, GError* error) {
        std::string text = error ? error->message : "unknown error";
        if (error) {
            g_dbus_error_strip_remote_error(error);
            text = error->message;
            g_error_free(error);
        }
        done(false, text);
    }

    void Started(GVariant* reply, GError* error) {
        // Taken out first, so that on failure Answer runs with no request pending and a callback
        // may start a new one.
        auto done = std::move(m_pending);
        m_pending = nullptr;
        if (!reply) {
            std::string text = error ? error->message : "unknown error";
            if (error) {
                g_dbus_error_strip_remote_error(error);
                text = error->message;
                g_error_free(error);
            }
            return Answer(std::move(done), false, text);
        }
        const gchar* job = nullptr;
        // The "&o" format lends a string owned by the reply, so it is copied into m_job before the
        // reply is released.
        g_variant_get(reply, "(&o)", &job);
        m_job = job;
        g_variant_unref(reply);
        // Put back because the job is only queued so far; the callback has to wait for its end.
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
        // The manager announces the jobs of all units, so those of others are dropped here.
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
        if (result == "done")
            Answer(std::move(done), true, "");
        else
            Answer(std::move(done), false, "Job for " + m_unit + " failed: " + result);
    }

    void Answer(std::function<void(bool, const std::string&)> done, bool running, const std::string& text) {
        // The list is moved out before any callback runs, because a callback may call Activate
        // again and add to m_waiting. Such new requests belong to the next job and must not get
        // this outcome.
        auto waiting = std::move(m_waiting);
        m_waiting.clear();
        if (done) done(running, text);
        for (auto& other : waiting) other(running, text);
        // A unit that was unknown before may be known now.
        if (m_stateChanged && m_unitPath.empty()) Watch();
    }

    // The unit's object, its state now, and each change of it.
    void Watch() {
        GError* error = nullptr;
        // Without a bus the listener gets an empty state straight away, before this method
        // returns.
        if (!Bus(&error)) {
            g_error_free(error);
            return m_stateChanged("");
        }
        if (!m_cancel) m_cancel = g_cancellable_new();
        g_dbus_connection_call(
            m_bus, kSystemd, kManagerPath, kManager, "LoadUnit", g_variant_new("(s)", m_unit.c_str()),
            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, m_cancel,
            [](GObject* source, GAsyncResult* result, gpointer self) {
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (!reply) return;  // unknown for now (or cancelled): tried again after the next start
                auto* me = static_cast<SystemdServiceActivation*>(self);
                const gchar* path = nullptr;
                g_variant_get(reply, "(&o)", &path);
                // Subscribe copies the path, which is lent by the reply, so the reply may be
                // released only afterwards.
                me->Subscribe(path);
                g_variant_unref(reply);
            },
            this);
    }

    void Subscribe(const std::string& path) {
        // An earlier subscription is dropped first, so a repeated search does not report each
        // change twice.
        if (m_stateSubscription) g_dbus_connection_signal_unsubscribe(m_bus, m_stateSubscription);
        m_unitPath = path;
        m_stateSubscription = g_dbus_connection_signal_subscribe(
            m_bus, kSystemd, kProperties, "PropertiesChanged", m_unitPath.c_str(), kUnit, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer self) {
                auto* me = static_cast<SystemdServiceActivation*>(self);
                // PropertiesChanged carries the interface name, the changed values and the names
                // of invalidated properties; child 1 is the dictionary of changed values.
                GVariant* changed = g_variant_get_child_value(parameters, 1);
                const gchar* state = nullptr;
                if (g_variant_lookup(changed, "ActiveState", "&s", &state))
                    me->m_stateChanged(state);
                else
                    me->ReadState();  // named among the invalidated ones, or not at all
                g_variant_unref(changed);
            },
            this, nullptr);
        // Read after subscribing, so a change between the two steps is not lost. The listener may
        // therefore hear the same state twice.
        ReadState();
    }

    void ReadState() {
        g_dbus_connection_call(
            m_bus, kSystemd, m_unitPath.c_str(), kProperties, "Get", g_variant_new("(ss)", kUnit, "ActiveState"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, m_cancel,
            [](GObject* source, GAsyncResult* result, gpointer self) {
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (!reply) return;
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                // g_variant_get_string requires a string, so a value of another type is passed
                // over.
                if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                    static_cast<SystemdServiceActivation*>(self)->m_stateChanged(g_variant_get_string(value, nullptr));
                if (value) g_variant_unref(value);
                g_variant_unref(reply);
            },
            this);
    }

    std::string m_unit;
    GDBusConnection* m_bus = nullptr;
    guint m_subscription = 0;
    // Set while a start is under way, which is also how Activate knows that it has to queue a
    // further request.
    std::function<void(bool, const std::string&)> m_pending;
    std::vector<std::function<void(bool, const std::string&)>> m_waiting;
    std::function<void(const std::string&)> m_stateChanged;
    std::string m_unitPath;
    guint m_stateSubscription = 0;
    GCancellable* m_cancel = nullptr;
    // Object path of the current start job; empty until the StartUnit reply names it and again
    // once its outcome is known.
    std::string m_job;
    // Results of this unit's jobs that did not match m_job when they ended, keyed by job path.
    std::map<std::string, std::string> m_finished;
};

}  // namespace

// Makes no contact with the bus; that happens on the first call that needs it.
std::shared_ptr<platform::SystemServiceActivation> CreateSystemdServiceActivation(const std::string& unit) {
    return std::make_shared<SystemdServiceActivation>(unit);
}

}  // namespace veyra::statusapp
