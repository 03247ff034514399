/*
 * Carries notifications from any posting thread to observers that run on a GLib main context. Post
 * wraps name and info in a heap item owned by an idle source; when the context dispatches it, the
 * callback moves the item out and calls Deliver. One lock guards the hand-over of items and
 * another the observer table, and neither is held while an observer runs.
 */
#include "status_us/ModelEventBus.h"

#include <glib.h>

#include <utility>

namespace veyra::status {

namespace {

struct Posted {
    std::weak_ptr<GLibModelEventBus> bus;
    std::string name;
    UserInfo info;
};

// Hands each posted item from the posting thread to the main loop's: GLib's own locking is not of
// the kind thread checkers see, so the item is made, read and freed under this lock as well.
std::mutex g_handOver;

}  // namespace

std::shared_ptr<GLibModelEventBus> GLibModelEventBus::Create(GMainContext* context) {
    return std::shared_ptr<GLibModelEventBus>(new GLibModelEventBus(context));
}

GLibModelEventBus::GLibModelEventBus(GMainContext* context)
    : m_context(context ? g_main_context_ref(context) : nullptr) {}

GLibModelEventBus::~GLibModelEventBus() {
    if (m_context) g_main_context_unref(m_context);
}

void GLibModelEventBus::Post(const std::string& name, UserInfo info) {
    Posted* posted = nullptr;
    {
        std::lock_guard lock(g_handOver);
        // The weak pointer keeps a queued item from prolonging the life of the bus; an item
        // dispatched after the bus is gone is dropped. It needs the bus to be owned by a
        // shared_ptr, which Create ensures.
        posted = new Posted{weak_from_this(), name, std::move(info)};
    }
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, where steady default-priority work could hold
    // notifications back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            Posted item;
            {
                std::lock_guard lock(g_handOver);
                item = std::move(*static_cast<Posted*>(data));
            }
            if (const auto bus = item.bus.lock()) bus->Deliver(item.name, item.info);
            return G_SOURCE_REMOVE;
        },
        posted,
        [](gpointer data) {
            std::lock_guard lock(g_handOver);
            delete static_cast<Posted*>(data);
        });
    g_source_attach(source, m_context);
    // The context holds its own reference once the source is attached, so the local one is
    // released.
    g_source_unref(source);
}

void GLibModelEventBus::AddObserver(const std::string& name, Observer observer) {
    std::lock_guard lock(m_mutex);
    m_observers.emplace(name, std::move(observer));
}

void GLibModelEventBus::Deliver(const std::string& name, const UserInfo& info) {
    // Observers are copied out under the lock and called without it, so one may call AddObserver
    // without deadlock.
    std::vector<Observer> due;
    {
        std::lock_guard lock(m_mutex);
        for (auto [it, end] = m_observers.equal_range(name); it != end; ++it) due.push_back(it->second);
        for (auto [it, end] = m_observers.equal_range("*"); it != end; ++it) due.push_back(it->second);
    }
    for (const auto& observer : due) observer(name, info);
}

}  // namespace veyra::status
