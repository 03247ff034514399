/*
 * Posts a provider's commands to the core over a channel it does not own, and switches the driver
 * operation mode. The channel is held weakly, so each send has to find it alive first. The entry
 * points for DNS and for the mode bring their numbers into range and then pass them on to the
 * ordinary calls.
 */
#include "kcomm/ChannelEnds.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "logging/DiagnosticLogUS.h"
#include "logging/PacketTrace.h"
#include "logging/TraceLog.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::kcomm {

void ProviderChannelRelay::SetChannel(std::weak_ptr<CommandChannel> channel) {
    std::lock_guard lock(m_channelMutex);
    m_channel = std::move(channel);
}

boost::system::error_code ProviderChannelRelay::SendCommand(Command command, const util::AutoBuffer* payload) {
    VEYRA_TRACE_PACKET(logging::eLogDebug, "Provider sending command %d (%s)", static_cast<int>(command),
                       CommandName(command));
    std::shared_ptr<CommandChannel> channel;
    {
        // The lock covers just the step from weak to strong pointer. The strong pointer keeps the
        // channel alive through PostToCore, which runs unlocked and so does not hold up
        // SetChannel.
        std::lock_guard lock(m_channelMutex);
        channel = m_channel.lock();
    }
    boost::system::error_code result = util::MakeErrorCode(util::eNotInitialized);
    if (channel) result = channel->PostToCore(command, payload);
    if (result) {
        VEYRA_TRACE(logging::eLogError,
                    "CommandRelayOSX::SendCommand failed as ComponentCoordinator Instance not available.");
    }
    return result;
}

void ProviderChannelRelay::SetDriverOperationMode(uint8_t mode) { SetDriverOpMode(mode >= 1 && mode <= 3 ? mode : 0); }

void ProviderChannelRelay::SetDriverOpMode(uint8_t mode) {
    const uint8_t current = CurrentDriverOpMode();
    if (mode == current) return;
    const char* name = mode == 1 ? "Normal(capture)" : mode == 2 ? "Passthru" : mode == 3 ? "Block" : "Unknown";
    VEYRA_TRACE(logging::eLogNotice, "Setting driver operation mode to %s", name);
    if (mode == 0) {
        VEYRA_TRACE(logging::eLogWarning, "SetDriverMode called with notInitialized");
    } else if (mode == 2) {
        (void)ChangeTunnelSettings(false);
    } else if ((mode == 1 || mode == 3) && current == 2) {
        (void)ChangeTunnelSettings(true);
    }
    // Stored last, so the current mode still reads as the old one while the tunnel settings
    // change.
    StoreDriverOpModeValue(mode);
}

boost::system::error_code ProviderChannelRelay::SendCommandFromDns(int command, const util::AutoBuffer* payload) {
    return SendCommand(ToCommand(command), payload);
}

void ProviderChannelRelay::SendPacketFromDns(const util::AutoBuffer& packet, int completionTag, uint64_t /*reserved*/) {
    SendPacketToDriver(packet, completionTag >= 1 && completionTag <= 4 ? completionTag : 0, 0);
}

}  // namespace veyra::kcomm
