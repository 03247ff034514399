/*
 * Stands in for two sources of network-change events and for a reader of default-route flags. An
 * event gets through only when the callback queue exists and its source has a callback and is
 * scheduled, so setup runs queue, callback, schedule. Each notifier step is logged and looked up
 * among the failures a test has set, and a setup step that fails leaves the state as it was.
 */
#include "fake/netlink/FakeNetworkChangeNotifier.h"

namespace veyra::platform {

namespace {
enum { eReachability = 0, eGlobalState = 1 };
}

// Logs the step and returns the failure set for exactly that text, or success. The caller must
// hold m_mutex.
boost::system::error_code FakeNetworkChangeNotifier::Record(const std::string& step) {
    m_calls.push_back(step);
    auto failure = m_failures.find(step);
    return failure == m_failures.end() ? boost::system::error_code() : failure->second;
}

boost::system::error_code FakeNetworkChangeNotifier::CreateCallbackQueue() {
    std::lock_guard lock(m_mutex);
    auto error = Record("create callback queue");
    if (!error) m_queue = true;
    return error;
}

void FakeNetworkChangeNotifier::ReleaseCallbackQueue() {
    std::lock_guard lock(m_mutex);
    // The result is dropped, so a failure set for this step has no effect; the two removals work
    // alike.
    Record("release callback queue");
    m_queue = false;
}

boost::system::error_code FakeNetworkChangeNotifier::SetReachabilityCallback(Callback callback, void* context) {
    std::lock_guard lock(m_mutex);
    auto error = Record("set reachability callback");
    // Setting a callback also unschedules the source, so scheduling has to come after it.
    if (!error) m_sources[eReachability] = Source{callback, context, false};
    return error;
}

boost::system::error_code FakeNetworkChangeNotifier::ScheduleReachability() {
    std::lock_guard lock(m_mutex);
    auto error = Record("schedule reachability");
    if (!error) m_sources[eReachability].scheduled = true;
    return error;
}

void FakeNetworkChangeNotifier::RemoveReachability() {
    std::lock_guard lock(m_mutex);
    Record("remove reachability");
    m_sources[eReachability] = Source{};
}

boost::system::error_code FakeNetworkChangeNotifier::SetGlobalStateCallback(Callback callback, void* context) {
    std::lock_guard lock(m_mutex);
    auto error = Record("set global state callback");
    if (!error) m_sources[eGlobalState] = Source{callback, context, false};
    return error;
}

boost::system::error_code FakeNetworkChangeNotifier::ScheduleGlobalState() {
    std::lock_guard lock(m_mutex);
    auto error = Record("schedule global state");
    if (!error) m_sources[eGlobalState].scheduled = true;
    return error;
}

void FakeNetworkChangeNotifier::RemoveGlobalState() {
    std::lock_guard lock(m_mutex);
    Record("remove global state");
    m_sources[eGlobalState] = Source{};
}

void FakeNetworkChangeNotifier::FailStep(const std::string& step, boost::system::error_code error) {
    std::lock_guard lock(m_mutex);
    // Stays in force for every later run of the step; a success code set for the same step lifts
    // it.
    m_failures[step] = error;
}

bool FakeNetworkChangeNotifier::Fire(int kind, bool withContext) {
    Source source;
    {
        std::lock_guard lock(m_mutex);
        // Copied so that the callback can run after the lock is released; a callback that calls
        // back into this object would otherwise lock m_mutex twice.
        source = m_sources[kind];
        if (!m_queue || !source.callback || !source.scheduled) return false;
    }
    source.callback(withContext ? source.context : nullptr);
    return true;
}

bool FakeNetworkChangeNotifier::FireReachability() { return Fire(eReachability, true); }
bool FakeNetworkChangeNotifier::FireGlobalState() { return Fire(eGlobalState, true); }
bool FakeNetworkChangeNotifier::FireReachabilityWithoutContext() { return Fire(eReachability, false); }

std::vector<std::string> FakeNetworkChangeNotifier::Calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void FakeNetworkChangeNotifier::ClearCalls() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

boost::system::error_code FakeDefaultRouteReader::ReadFlags(ReachabilityFlags& flags) {
    std::lock_guard lock(m_mutex);
    ++m_reads;
    // On an error, flags keeps what the caller passed in.
    if (m_error) return m_error;
    flags = m_flags;
    return {};
}

void FakeDefaultRouteReader::SetFlags(const ReachabilityFlags& flags) {
    std::lock_guard lock(m_mutex);
    m_flags = flags;
    m_error.clear();
}

void FakeDefaultRouteReader::SetReachable(bool reachable) {
    std::lock_guard lock(m_mutex);
    // Starts from default flags, so nothing from an earlier SetFlags lingers.
    m_flags = ReachabilityFlags{};
    m_flags.reachable = reachable;
    m_error.clear();
}

void FakeDefaultRouteReader::SetError(boost::system::error_code error) {
    std::lock_guard lock(m_mutex);
    // The flags stay stored, so a success code here brings them back.
    m_error = error;
}

}  // namespace veyra::platform
