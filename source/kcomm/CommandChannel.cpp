#include "kcomm/CommandChannel.h"

#include "kcomm/CommandRelay.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::kcomm {

namespace {
// What a waiting command costs besides its payload.
constexpr std::size_t kTaskOverhead = 64;
}  // namespace

bool CommandChannel::IsPacketCommand(Command command) {
    switch (command) {
        case eInjectIntoOutbound:
        case eInjectIntoInbound:
        case eSendPacket:
        case eInboundPacket:
        case eSendProxyPacket:
            return true;
        default:
            return false;
    }
}

CommandChannel::Queue::Queue(std::function<void(Task&)> run, Limits limits, const char* name)
    : m_run(std::move(run)), m_limits(limits), m_name(name), m_thread([this] { Loop(); }) {}

CommandChannel::Queue::~Queue() { Stop(); }

boost::system::error_code CommandChannel::Queue::Post(Command command, const util::AutoBuffer* payload) {
    const std::size_t bytes = kTaskOverhead + (payload != nullptr ? payload->Size() : 0);
    const bool packet = IsPacketCommand(command);
    uint64_t dropped = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return util::MakeErrorCode(util::eNotInitialized);
        std::size_t& queued = packet ? m_packetBytes : m_ruleBytes;
        const std::size_t limit = packet ? m_limits.packetBytes : m_limits.ruleBytes;
        if (queued + bytes > limit) {
            dropped = packet ? ++m_droppedPackets : ++m_droppedCommands;
        } else {
            queued += bytes;
            std::optional<util::AutoBuffer> copy;
            if (payload != nullptr) copy.emplace(payload->Data(), payload->Size());
            (packet ? m_packets : m_rules).push_back({command, std::move(copy), bytes});
        }
    }
    if (dropped != 0) {
        // Packets are traced by their poster; a refused command is named here, the first and then
        // every 1,000th, so a flood does not flood the trace too.
        if (!packet || dropped == 1 || dropped % 1000 == 0)
            VEYRA_TRACE(logging::eLogWarning, "command channel to %s full, %s %d dropped (%llu so far)", m_name,
                        packet ? "packet" : "command", static_cast<int>(command),
                        static_cast<unsigned long long>(dropped));
        return util::MakeErrorCode(util::eCommandQueueFull);
    }
    m_wake.notify_one();
    return {};
}

void CommandChannel::Queue::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_rules.clear();
        m_packets.clear();
        m_ruleBytes = m_packetBytes = 0;
    }
    m_wake.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

CommandChannel::Stats CommandChannel::Queue::GetStats() {
    std::lock_guard lock(m_mutex);
    return {m_ruleBytes + m_packetBytes, m_droppedPackets, m_droppedCommands};
}

void CommandChannel::Queue::Loop() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_rules.empty() || !m_packets.empty(); });
            if (m_stopping) return;
            // Rules first: packets never hold a rule back.
            auto& from = !m_rules.empty() ? m_rules : m_packets;
            task = std::move(from.front());
            from.pop_front();
            (&from == &m_rules ? m_ruleBytes : m_packetBytes) -= task.bytes;
        }
        m_run(task);
    }
}

std::shared_ptr<CommandChannel> CommandChannel::Create() { return Create(Limits{}); }

std::shared_ptr<CommandChannel> CommandChannel::Create(Limits limits) {
    return std::shared_ptr<CommandChannel>(new CommandChannel(limits));
}

CommandChannel::CommandChannel(Limits limits)
    : m_inbound([this](Task& t) { RunOnProvider(t); }, limits, "provider"),
      m_outbound([this](Task& t) { RunOnCore(t); }, limits, "core") {}

CommandChannel::~CommandChannel() { Stop(); }

void CommandChannel::SetProvider(std::weak_ptr<CommandRelay> relay) {
    std::lock_guard lock(m_endsMutex);
    m_provider = std::move(relay);
}

void CommandChannel::SetCore(std::weak_ptr<CoreCommandHandler> core) {
    std::lock_guard lock(m_endsMutex);
    m_core = std::move(core);
}

boost::system::error_code CommandChannel::PostToProvider(Command command, const util::AutoBuffer* payload) {
    return m_inbound.Post(command, payload);
}

boost::system::error_code CommandChannel::PostToCore(Command command, const util::AutoBuffer* payload) {
    return m_outbound.Post(command, payload);
}

CommandChannel::Stats CommandChannel::ToProvider() { return m_inbound.GetStats(); }
CommandChannel::Stats CommandChannel::ToCore() { return m_outbound.GetStats(); }

void CommandChannel::RunOnProvider(Task& task) {
    std::shared_ptr<CommandRelay> relay;
    {
        std::lock_guard lock(m_endsMutex);
        relay = m_provider.lock();
    }
    if (!relay) return;
    (void)relay->HandleAvailableCmd(task.command, task.payload ? &*task.payload : nullptr);
}

void CommandChannel::RunOnCore(Task& task) {
    std::shared_ptr<CoreCommandHandler> core;
    {
        std::lock_guard lock(m_endsMutex);
        core = m_core.lock();
    }
    if (!core) return;
    core->HandleAvailableCmd(task.command, task.payload ? &*task.payload : nullptr);
}

void CommandChannel::Stop() {
    m_inbound.Stop();
    m_outbound.Stop();
}

}  // namespace veyra::kcomm
