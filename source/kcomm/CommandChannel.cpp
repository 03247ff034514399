#include "kcomm/CommandChannel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kcomm/CommandRelay.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/threading_us/BatchScope.h"

namespace veyra::kcomm {

namespace {
// What a waiting command costs besides its payload.
constexpr std::size_t kTaskOverhead = 64;
// The calling thread runs commands for a queue (its own thread, or a poster running one): what it
// posts meanwhile is queued, never run in place.
thread_local bool t_runningCommands = false;
// The calling thread is a queue's own thread. Its posts wake the other queue at once rather than at
// the end of its batch: a deferred wake-up holds the channel, and a channel whose last owner let go
// in that moment would be destroyed on one of its own threads, which cannot join itself.
thread_local bool t_queueThread = false;

class RunningCommands {
public:
    RunningCommands() : m_was(std::exchange(t_runningCommands, true)) {}
    ~RunningCommands() { t_runningCommands = m_was; }
    RunningCommands(const RunningCommands&) = delete;
    RunningCommands& operator=(const RunningCommands&) = delete;

private:
    bool m_was;
};

// The bytes a writing handler's copy of a packet run on its poster goes into: one buffer per thread,
// kept from packet to packet instead of a new allocation for each. The handler owns the payload only
// until it returns (one it resets gets bytes of its own), and commands never run nested on one
// thread; the in-use flag makes that certain (a nested run would copy as before).
constexpr uint32_t kScratchLimit = 256 * 1024;
constexpr uint32_t kScratchInitial = 64 * 1024;
struct Scratch {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size = 0;
    bool inUse = false;

    uint8_t* Hold(const util::AutoBuffer& payload) {
        if (size < payload.Size()) {
            size = std::max(payload.Size(), kScratchInitial);
            bytes = std::make_unique_for_overwrite<uint8_t[]>(size);
        }
        std::memcpy(bytes.get(), payload.Data(), payload.Size());
        return bytes.get();
    }
};
thread_local Scratch t_scratch;

class ScratchUse {
public:
    ScratchUse() { t_scratch.inUse = true; }
    ~ScratchUse() { t_scratch.inUse = false; }
    ScratchUse(const ScratchUse&) = delete;
    ScratchUse& operator=(const ScratchUse&) = delete;
};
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

CommandChannel::Queue::Queue(std::function<void(Task&)> run, Limits limits, const char* name, bool handlerWrites)
    : m_run(std::move(run)), m_limits(limits), m_name(name), m_handlerWrites(handlerWrites), m_thread([this] {
          Loop();
      }) {}

CommandChannel::Queue::~Queue() { Stop(); }

boost::system::error_code CommandChannel::Queue::Post(Command command, const util::AutoBuffer* payload,
                                                      const CommandChannel& owner) {
    const std::size_t bytes = kTaskOverhead + (payload != nullptr ? payload->Size() : 0);
    const bool packet = IsPacketCommand(command);
    // A packet pump may run its packet itself when the queue is idle (not a batch that only puts
    // its wake-ups off: what it posts goes to the queue's thread, as outside a batch).
    const bool mayRunHere =
        packet && !t_runningCommands && util::BatchScope::Open() && !util::BatchWakesDeferred::Active();
    uint64_t dropped = 0;
    bool runHere = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return util::MakeErrorCode(util::eNotInitialized);
        runHere = mayRunHere && !m_running && m_packets.empty() && m_rules.empty();
        if (runHere) {
            m_running = true;
        } else {
            const std::size_t queued = packet ? m_packetBytes.load() : m_ruleBytes;
            const std::size_t limit = packet ? m_limits.packetBytes : m_limits.ruleBytes;
            if (queued + bytes > limit) {
                dropped = packet ? ++m_droppedPackets : ++m_droppedCommands;
            } else {
                std::optional<util::AutoBuffer> copy;
                if (payload != nullptr) copy.emplace(payload->Data(), payload->Size());
                if (packet) {
                    m_packetBytes += bytes;
                    m_packets.push_back({command, std::move(copy), bytes, 0, nullptr});
                } else {
                    m_ruleBytes += bytes;
                    ++m_waitingRules;
                    m_rules.push_back({command, std::move(copy), bytes, 0, nullptr});
                }
            }
        }
    }
    if (runHere) {
        RunOnPoster(command, payload);
        return {};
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
    // A packet posted inside the poster's batch wakes the thread once, when the batch ends; so does
    // a command where the batch asks for it (its own output first). (The owner's weak pointer is
    // made only for the batch's first post.)
    if ((packet || util::BatchWakesDeferred::Active()) && !t_queueThread &&
        (util::BatchScope::Deferred(this) || util::BatchScope::Defer(owner.weak_from_this(), this, &Queue::Wake)))
        return {};
    m_wake.notify_one();
    return {};
}

boost::system::error_code CommandChannel::Queue::PostGroup(const KCommBase::CommandGroup& commands,
                                                           std::shared_ptr<std::promise<void>> ran) {
    if (commands.empty()) return {};
    std::size_t bytes = 0;
    for (const auto& [command, payload] : commands) bytes += kTaskOverhead + (payload != nullptr ? payload->Size() : 0);
    uint64_t dropped = 0;
    {
        std::unique_lock lock(m_mutex);
        // Room: the group fits beside what waits, or, larger than the bound, waits alone.
        const auto fits = [&] {
            return m_ruleBytes + bytes <= m_limits.ruleBytes || (m_ruleBytes == 0 && bytes <= m_limits.groupBytes);
        };
        if (!m_stopping && !fits() && bytes <= m_limits.groupBytes && !IsQueueThread()) {
            const auto until = std::chrono::steady_clock::now() + m_limits.groupWait;
            ++m_roomWaiters;
            m_room.wait_until(lock, until, [&] { return m_stopping || fits(); });
            --m_roomWaiters;
        }
        if (m_stopping) return util::MakeErrorCode(util::eNotInitialized);
        if (!fits()) {
            dropped = ++m_droppedCommands;
        } else {
            for (std::size_t i = 0; i < commands.size(); ++i) {
                const auto& [command, payload] = commands[i];
                std::optional<util::AutoBuffer> copy;
                if (payload != nullptr) copy.emplace(payload->Data(), payload->Size());
                const uint8_t group =
                    static_cast<uint8_t>((i == 0 ? kGroupBegins : 0) | (i + 1 == commands.size() ? kGroupEnds : 0));
                const std::size_t size = kTaskOverhead + (payload != nullptr ? payload->Size() : 0);
                m_rules.push_back({command, std::move(copy), size, group, i + 1 == commands.size() ? ran : nullptr});
            }
            m_ruleBytes += bytes;
            m_waitingRules += commands.size();
        }
    }
    if (dropped != 0) {
        VEYRA_TRACE(logging::eLogWarning, "command channel to %s full, a group of %zu commands dropped (%llu so far)",
                    m_name, commands.size(), static_cast<unsigned long long>(dropped));
        return util::MakeErrorCode(util::eCommandQueueFull);
    }
    m_wake.notify_one();
    return {};
}

void CommandChannel::Queue::RunOnPoster(Command command, const util::AutoBuffer* payload) {
    // A handler that may rewrite the payload owns its copy, as when it runs on the queue's thread
    // (made in this thread's scratch bytes: no allocation for each packet); one that only reads it
    // during the call reads the poster's bytes, which stay in place until Post returns (no
    // allocation and no copy for each packet).
    Task task{command, std::nullopt, 0, 0, nullptr};
    std::optional<ScratchUse> scratch;
    if (payload != nullptr) {
        if (!m_handlerWrites) {
            task.payload.emplace(payload->Data(), payload->Size(), true);
        } else if (!t_scratch.inUse && payload->Data() != nullptr && payload->Size() <= kScratchLimit) {
            scratch.emplace();
            task.payload.emplace(t_scratch.Hold(*payload), payload->Size(), true);
        } else {
            task.payload.emplace(payload->Data(), payload->Size());
        }
    }
    {
        RunningCommands running;
        m_run(task);
    }
    scratch.reset();
    bool waiting = false;
    {
        std::lock_guard lock(m_mutex);
        m_running = false;
        waiting = !m_stopping && (!m_rules.empty() || !m_packets.empty());
    }
    // What was posted meanwhile waited for this one: the queue's thread takes it on.
    if (waiting) m_wake.notify_one();
}

void CommandChannel::Queue::Wake(void* queue) { static_cast<Queue*>(queue)->m_wake.notify_one(); }

void CommandChannel::Queue::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_rules.clear();
        // Packets already taken by the queue's thread are counted off by it.
        for (const Task& task : m_packets) m_packetBytes -= task.bytes;
        m_packets.clear();
        m_ruleBytes = 0;
        m_waitingRules = 0;
    }
    m_wake.notify_all();
    m_room.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

CommandChannel::Stats CommandChannel::Queue::GetStats() {
    std::lock_guard lock(m_mutex);
    return {m_ruleBytes + m_packetBytes, m_droppedPackets, m_droppedCommands};
}

bool CommandChannel::Queue::RunWaitingRules() {
    while (m_waitingRules.load() != 0) {
        Task task;
        bool roomWaited = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) return false;
            if (m_rules.empty()) return true;
            task = std::move(m_rules.front());
            m_rules.pop_front();
            m_ruleBytes -= task.bytes;
            --m_waitingRules;
            roomWaited = m_roomWaiters != 0;
        }
        if (roomWaited) m_room.notify_all();
        m_run(task);
    }
    return !m_stopping.load();
}

void CommandChannel::Queue::Loop() {
    t_queueThread = true;
    RunningCommands running;
    std::vector<Task> batch;
    batch.reserve(kPacketBatch);
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock,
                        [this] { return m_stopping || (!m_running && (!m_rules.empty() || !m_packets.empty())); });
            if (m_stopping) return;
            m_running = true;
            // Rules first: packets never hold a rule back.
            if (m_rules.empty()) {
                while (!m_packets.empty() && batch.size() < kPacketBatch) {
                    batch.push_back(std::move(m_packets.front()));
                    m_packets.pop_front();
                }
            }
        }
        bool going = RunWaitingRules();
        {
            util::BatchScope scope;
            for (Task& task : batch) {
                // A rule posted while the batch runs goes before the rest of it; once stopping,
                // the rest is dropped (and counted off).
                going = going && RunWaitingRules();
                if (going) m_run(task);
                m_packetBytes -= task.bytes;
            }
        }
        batch.clear();
        {
            std::lock_guard lock(m_mutex);
            m_running = false;
        }
        if (!going) return;
    }
}

std::shared_ptr<CommandChannel> CommandChannel::Create() { return Create(Limits{}); }

std::shared_ptr<CommandChannel> CommandChannel::Create(Limits limits) {
    return std::shared_ptr<CommandChannel>(new CommandChannel(limits));
}

CommandChannel::CommandChannel(Limits limits)
    : m_inbound([this](Task& t) { RunOnProvider(t); }, limits, "provider", false),
      m_outbound([this](Task& t) { RunOnCore(t); }, limits, "core", true) {}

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
    return m_inbound.Post(command, payload, *this);
}

boost::system::error_code CommandChannel::PostToCore(Command command, const util::AutoBuffer* payload) {
    return m_outbound.Post(command, payload, *this);
}

boost::system::error_code CommandChannel::PostGroupToProvider(const KCommBase::CommandGroup& commands) {
    for (const auto& [command, payload] : commands) {
        (void)payload;
        if (IsPacketCommand(command)) return util::MakeErrorCode(util::eInvalidParameter);
    }
    return m_inbound.PostGroup(commands);
}

boost::system::error_code CommandChannel::PostGroupToProviderAndWait(const KCommBase::CommandGroup& commands,
                                                                     std::chrono::milliseconds limit, bool& ran) {
    ran = false;
    for (const auto& [command, payload] : commands) {
        (void)payload;
        if (IsPacketCommand(command)) return util::MakeErrorCode(util::eInvalidParameter);
    }
    // The provider's own thread would wait for itself.
    if (m_inbound.IsQueueThread()) return m_inbound.PostGroup(commands);
    auto told = std::make_shared<std::promise<void>>();
    std::future<void> done = told->get_future();
    if (auto error = m_inbound.PostGroup(commands, std::move(told))) return error;
    if (done.wait_for(limit) != std::future_status::ready) return {};
    try {
        done.get();
        ran = true;
    } catch (const std::future_error&) {
        // Dropped with a stopping queue.
    }
    return {};
}

CommandChannel::Stats CommandChannel::ToCore() { return m_outbound.GetStats(); }

void CommandChannel::RunOnProvider(Task& task) {
    std::shared_ptr<CommandRelay> relay;
    {
        std::lock_guard lock(m_endsMutex);
        relay = m_provider.lock();
    }
    if (!relay) return;
    if (task.group & kGroupBegins) relay->BeginCommandGroup();
    (void)relay->HandleAvailableCmd(task.command, task.payload ? &*task.payload : nullptr);
    if (task.group & kGroupEnds) relay->EndCommandGroup();
    if (task.ran) task.ran->set_value();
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
