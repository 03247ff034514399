#pragma once
// The in-process channel between the agent core and the provider side: two one-thread queues, one
// per direction, each running its commands one at a time. A posted command owns a copy of its
// payload. The channel stands in for the coordinator's inbound and outbound command pools; both
// ends post through it.
//
// Each direction is bounded by bytes. Packet commands (100, 101, 102, 110, 301) wait in a queue of
// their own, which is full at its byte limit: a packet beyond it is refused (eCommandQueueFull; the
// poster traces the packet as dropped) and counted. Every other command (rules, settings,
// decisions) waits in the rule queue, which runs first, so no amount of packets delays a rule;
// within each queue commands run in posting order.
//
// Packets are taken and run in batches (up to kPacketBatch at a time), inside a util::BatchScope
// so that the handler can send them on together; a rule posted meanwhile still runs before the
// rest of the batch. A packet posted from a thread inside a BatchScope wakes the queue's thread
// when that scope closes, once for the whole batch, instead of once per packet.
//
// A thread that pumps packets (one that opened a BatchScope: the device reader, the tunnel's
// receive loop) runs a packet it posts itself when the queue is idle (nothing waiting, nothing
// running): no hand-over to the queue's thread, which stays asleep. Still one command at a time,
// in posting order, rules first; packets the handler posts from there are queued as usual.
// Other posters (and the queues' own threads) never run a handler in Post.

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kcomm/Command.h"
#include "kcomm/KCommBase.h"
#include "util/buffer_us/AutoBuffer.h"

namespace veyra::kcomm {

class CommandRelay;

// The core's handler of provider-to-core commands.
class CoreCommandHandler {
public:
    virtual ~CoreCommandHandler() = default;
    // The payload is the handler's own (the channel's queued copy) for the call: a packet may be
    // rewritten in place before it is handed on.
    virtual void HandleAvailableCmd(Command command, util::AutoBuffer* payload) = 0;
};

class CommandChannel : public std::enable_shared_from_this<CommandChannel> {
public:
    // The most packets one turn of a queue's thread takes at once.
    static constexpr std::size_t kPacketBatch = 64;
    struct Limits {
        std::size_t packetBytes = 4 * 1024 * 1024;  // packets waiting in one direction
        std::size_t ruleBytes = 16 * 1024 * 1024;   // other commands waiting in one direction
        // The most one group of commands may hold. A group larger than ruleBytes is queued when no
        // other command waits (so a long rule list still goes whole); one larger than this never is.
        std::size_t groupBytes = 64 * 1024 * 1024;
        // How long a group's poster waits for room before the group is refused whole.
        std::chrono::milliseconds groupWait{5000};
    };
    // What one direction holds and has refused.
    struct Stats {
        std::size_t queuedBytes = 0;
        uint64_t droppedPackets = 0;
        uint64_t droppedCommands = 0;
    };
    static std::shared_ptr<CommandChannel> Create();
    static std::shared_ptr<CommandChannel> Create(Limits limits);
    // True for the commands that carry a packet.
    static bool IsPacketCommand(Command command);
    ~CommandChannel();
    CommandChannel(const CommandChannel&) = delete;
    CommandChannel& operator=(const CommandChannel&) = delete;

    void SetProvider(std::weak_ptr<CommandRelay> relay);
    void SetCore(std::weak_ptr<CoreCommandHandler> core);

    // Core to provider: copies the payload and queues it for CommandRelay::HandleAvailableCmd.
    // eNotInitialized once the channel is stopped.
    [[nodiscard]] boost::system::error_code PostToProvider(Command command, const util::AutoBuffer* payload);
    // Core to provider: the commands queued at once, in order, none of another poster among them;
    // the relay is told where the group begins and ends (BeginCommandGroup, EndCommandGroup). All
    // or none are queued: when they do not fit, the poster waits up to Limits::groupWait for room
    // (never on the provider's own thread), then eCommandQueueFull.
    [[nodiscard]] boost::system::error_code PostGroupToProvider(const KCommBase::CommandGroup& commands);
    // Core to provider: queues the commands as a group and returns once the provider has run them
    // (ran true), or when the limit passes, the channel stops first or this is the provider's own
    // thread (ran false; the commands are then run later or dropped with the queue).
    [[nodiscard]] boost::system::error_code PostGroupToProviderAndWait(const KCommBase::CommandGroup& commands,
                                                                       std::chrono::milliseconds limit, bool& ran);
    // Provider to core, the same way.
    [[nodiscard]] boost::system::error_code PostToCore(Command command, const util::AutoBuffer* payload);

    // Refuses further posts, drops what is queued and joins both threads. Idempotent.
    void Stop();

    Stats ToCore();

private:
    struct Task {
        Command command;
        std::optional<util::AutoBuffer> payload;
        std::size_t bytes = 0;
        // The first (kGroupBegins) or last (kGroupEnds) command of a group, or both, or neither.
        uint8_t group = 0;
        // Told once the group's last command has run (broken when the task is dropped unrun).
        std::shared_ptr<std::promise<void>> ran = nullptr;
    };
    static constexpr uint8_t kGroupBegins = 1;
    static constexpr uint8_t kGroupEnds = 2;
    class Queue {
    public:
        // handlerWrites: the handler may rewrite or keep the payload (the core's handler), so a
        // packet run on its poster gets a copy; otherwise (the provider's handler, which reads it
        // through a const pointer during the call) it reads the poster's own bytes.
        Queue(std::function<void(Task&)> run, Limits limits, const char* name, bool handlerWrites);
        ~Queue();
        // owner: what holds the queue, so that a wake-up put off to the end of the poster's batch
        // finds it alive.
        boost::system::error_code Post(Command command, const util::AutoBuffer* payload, const CommandChannel& owner);
        // Queues the commands (never packets) one after the other, all or none, waiting for room
        // as PostGroupToProvider says.
        boost::system::error_code PostGroup(const KCommBase::CommandGroup& commands,
                                            std::shared_ptr<std::promise<void>> ran = nullptr);
        bool IsQueueThread() const { return std::this_thread::get_id() == m_thread.get_id(); }
        void Stop();
        Stats GetStats();

    private:
        void Loop();
        // Runs the rules waiting now, in order; false once the queue is stopping.
        bool RunWaitingRules();
        static void Wake(void* queue);
        // Runs a packet on the posting thread (the queue was idle and is now marked running).
        void RunOnPoster(Command command, const util::AutoBuffer* payload);
        std::function<void(Task&)> m_run;
        Limits m_limits;
        const char* m_name;
        const bool m_handlerWrites;
        std::mutex m_mutex;
        std::condition_variable m_wake;
        // Told when waiting rules were taken while a group's poster waits for room.
        std::condition_variable m_room;
        std::size_t m_roomWaiters = 0;
        std::deque<Task> m_rules;
        std::deque<Task> m_packets;
        std::size_t m_ruleBytes = 0;
        // A command is running (on the queue's thread or on a posting thread).
        bool m_running = false;
        // Counted until the packet has run (also while it waits in a taken batch); raised only
        // under the mutex, lowered by the queue's thread.
        std::atomic<std::size_t> m_packetBytes{0};
        std::atomic<std::size_t> m_waitingRules{0};
        uint64_t m_droppedPackets = 0;
        uint64_t m_droppedCommands = 0;
        std::atomic<bool> m_stopping{false};
        std::thread m_thread;
    };

    explicit CommandChannel(Limits limits);
    void RunOnProvider(Task& task);
    void RunOnCore(Task& task);

    std::mutex m_endsMutex;
    std::weak_ptr<CommandRelay> m_provider;
    std::weak_ptr<CoreCommandHandler> m_core;
    Queue m_inbound;
    Queue m_outbound;
};

}  // namespace veyra::kcomm
