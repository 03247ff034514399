/*
 * Logs each requested binding and fails those whose interface a test has listed as unknown; no
 * socket is touched.
 */
#include "fake/netbind/RecordingInterfaceBinder.h"

#include <cerrno>

namespace veyra::platform {

boost::system::error_code RecordingInterfaceBinder::BindToInterface(int socket, const std::string& interfaceName) {
    std::lock_guard lock(m_mutex);
    // Logged before the check, so refused bindings appear in Calls as well.
    m_calls.push_back("bind " + std::to_string(socket) + " to " + interfaceName);
    if (m_unknown.count(interfaceName)) return boost::system::error_code(ENODEV, boost::system::system_category());
    return {};
}

void RecordingInterfaceBinder::SetUnknownInterfaces(std::set<std::string> names) {
    std::lock_guard lock(m_mutex);
    // Replaces the earlier set; an empty one lets every binding succeed.
    m_unknown = std::move(names);
}

std::vector<std::string> RecordingInterfaceBinder::Calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

}  // namespace veyra::platform
