#pragma once
// The provider end's sending half as it posts through a CommandChannel (the relay's operations
// stay abstract). The core end is app::InterceptorCommNxt.

#include <atomic>
#include <memory>
#include <mutex>

#include "kcomm/CommandChannel.h"
#include "kcomm/CommandRelay.h"

namespace veyra::kcomm {

class ProviderChannelRelay : public CommandRelay {
public:
    void SetChannel(std::weak_ptr<CommandChannel> channel);
    // Copies the payload and queues it for the core; eNotInitialized when the channel is gone.
    [[nodiscard]] boost::system::error_code SendCommand(Command command, const util::AutoBuffer* payload) override;
    [[nodiscard]] boost::system::error_code Listen() override { return {}; }
    void StopListening() override {}
    [[nodiscard]] boost::system::error_code Open() override { return {}; }
    void Close() override {}
    void HandleAvailableCommands() override {}

    // Driver operation mode: 1 Normal(capture), 2 Passthru, 3 Block; any other value is stored as 0.
    void SetDriverOperationMode(uint8_t mode) override;
    // Changes the mode; leaving or entering Passthru withdraws or re-applies the tunnel settings.
    void SetDriverOpMode(uint8_t mode);
    uint8_t GetDriverOpMode() const { return CurrentDriverOpMode(); }
    // The DNS snooper's sends: the number through ToCommand, the completion tag 0 unless 1 to 4.
    [[nodiscard]] boost::system::error_code SendCommandFromDns(int command, const util::AutoBuffer* payload);
    void SendPacketFromDns(const util::AutoBuffer& packet, int completionTag, uint64_t reserved);

protected:
    // Where the driver operation mode is kept; a relay that is also the routing engine keeps it there.
    virtual uint8_t CurrentDriverOpMode() const { return m_driverOpMode.load(); }
    virtual void StoreDriverOpModeValue(uint8_t mode) { m_driverOpMode = mode; }

private:
    std::atomic<uint8_t> m_driverOpMode{0};
    std::mutex m_channelMutex;
    std::weak_ptr<CommandChannel> m_channel;
};

}  // namespace veyra::kcomm
