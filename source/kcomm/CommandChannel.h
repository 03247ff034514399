#pragma once
// The in-process channel between the agent core and the provider side: two one-thread queues, one
// per direction, each running its commands one at a time in posting order. A posted command owns
// a copy of its payload. The channel stands in for the coordinator's inbound and outbound command
// pools; both ends post through it.

#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kcomm/Command.h"
#include "util/buffer_us/AutoBuffer.h"

namespace veyra::kcomm {

class CommandRelay;

// The core's handler of provider-to-core commands.
class CoreCommandHandler {
public:
    virtual ~CoreCommandHandler() = default;
    virtual void HandleAvailableCmd(Command command, const util::AutoBuffer* payload) = 0;
};

class CommandChannel {
public:
    static std::shared_ptr<CommandChannel> Create();
    ~CommandChannel();
    CommandChannel(const CommandChannel&) = delete;
    CommandChannel& operator=(const CommandChannel&) = delete;

    void SetProvider(std::weak_ptr<CommandRelay> relay);
    void SetCore(std::weak_ptr<CoreCommandHandler> core);

    // Core to provider: copies the payload and queues it for CommandRelay::HandleAvailableCmd.
    // eNotInitialized once the channel is stopped.
    [[nodiscard]] boost::system::error_code PostToProvider(Command command, const util::AutoBuffer* payload);
    // Provider to core, the same way.
    [[nodiscard]] boost::system::error_code PostToCore(Command command, const util::AutoBuffer* payload);

    // Refuses further posts, drops what is queued and joins both threads. Idempotent.
    void Stop();

private:
    struct Task {
        Command command;
        std::optional<util::AutoBuffer> payload;
    };
    class Queue {
    public:
        explicit Queue(std::function<void(Task&)> run);
        ~Queue();
        bool Post(Task task);
        void Stop();

    private:
        void Loop();
        std::function<void(Task&)> m_run;
        std::mutex m_mutex;
        std::condition_variable m_wake;
        std::deque<Task> m_tasks;
        bool m_stopping = false;
        std::thread m_thread;
    };

    CommandChannel();
    void RunOnProvider(Task& task);
    void RunOnCore(Task& task);

    std::mutex m_endsMutex;
    std::weak_ptr<CommandRelay> m_provider;
    std::weak_ptr<CoreCommandHandler> m_core;
    Queue m_inbound;
    Queue m_outbound;
};

}  // namespace veyra::kcomm
