/*
 * Supplies the run cycle and fallback sends for a command channel; the base SendCommand sends
 * nothing and reports success.
 */
#include "kcomm/KCommBase.h"

namespace veyra::kcomm {

boost::system::error_code KCommBase::SendCommand(Command, const util::AutoBuffer*) { return {}; }

boost::system::error_code KCommBase::SendCommandGroup(const CommandGroup& commands) {
    boost::system::error_code first;
    for (const auto& [command, payload] : commands) {
        const auto error = SendCommand(command, payload);
        if (error && !first) first = error;
    }
    return first;
}

boost::system::error_code KCommBase::Run() {
    if (auto error = Open()) return error;
    m_running = true;
    // The result is kept across Close, so the channel is closed even when listening ended with an
    // error.
    const auto result = Listen();
    Close();
    m_running = false;
    return result;
}

void KCommBase::Stop() { StopListening(); }

}  // namespace veyra::kcomm
