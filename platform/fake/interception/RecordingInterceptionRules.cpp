#include "fake/interception/RecordingInterceptionRules.h"

#include <sstream>

namespace veyra::platform {

boost::system::error_code RecordingInterceptionRules::Apply(const InterceptionSettings& settings,
                                                            std::string& diagnostic) {
    std::lock_guard lock(m_mutex);
    ++m_applies;
    m_state.clear();
    if (m_fail) {
        const auto error = m_fail;
        diagnostic = m_failText;
        m_fail = {};
        return error;
    }
    std::ostringstream mark;
    mark << std::hex << settings.interceptMark;
    const std::string table = std::to_string(settings.routeTable);
    m_state.push_back("table inet " + settings.tableName + " tcp " + std::to_string(settings.tcpPort) + " udp " +
                      std::to_string(settings.udpPort));
    m_state.push_back("rule fwmark 0x" + mark.str() + " lookup " + table);
    m_state.push_back("route local default dev lo table " + table);
    m_failClosed = settings.failClosed;
    m_lastRules.clear();
    for (const auto& rule : settings.rules)
        m_lastRules.push_back(rule.network + "/" + std::to_string(rule.prefix) + " " + std::to_string(rule.port) + " " +
                              std::to_string(rule.protocol));
    return {};
}

boost::system::error_code RecordingInterceptionRules::Remove(const InterceptionSettings&) {
    std::lock_guard lock(m_mutex);
    m_state.clear();
    return {};
}

void RecordingInterceptionRules::FailNextApply(boost::system::error_code error, std::string diagnostic) {
    std::lock_guard lock(m_mutex);
    m_fail = error;
    m_failText = std::move(diagnostic);
}

std::optional<bool> RecordingInterceptionRules::InstalledFailClosed(const InterceptionSettings&) {
    std::lock_guard lock(m_mutex);
    if (m_state.empty()) return std::nullopt;
    return m_failClosed;
}

std::vector<std::string> RecordingInterceptionRules::State() {
    std::lock_guard lock(m_mutex);
    return m_state;
}

std::vector<std::string> RecordingInterceptionRules::LastRules() {
    std::lock_guard lock(m_mutex);
    return m_lastRules;
}

}  // namespace veyra::platform
