#include "kcomm/CommandChannel.h"

#include "kcomm/CommandRelay.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::kcomm {

CommandChannel::Queue::Queue(std::function<void(Task&)> run) : m_run(std::move(run)), m_thread([this] { Loop(); }) {}

CommandChannel::Queue::~Queue() { Stop(); }

bool CommandChannel::Queue::Post(Task task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return false;
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
    return true;
}

void CommandChannel::Queue::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_tasks.clear();
    }
    m_wake.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void CommandChannel::Queue::Loop() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_stopping) return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        m_run(task);
    }
}

std::shared_ptr<CommandChannel> CommandChannel::Create() { return std::shared_ptr<CommandChannel>(new CommandChannel()); }

CommandChannel::CommandChannel()
    : m_inbound([this](Task& t) { RunOnProvider(t); }), m_outbound([this](Task& t) { RunOnCore(t); }) {}

CommandChannel::~CommandChannel() { Stop(); }

void CommandChannel::SetProvider(std::weak_ptr<CommandRelay> relay) {
    std::lock_guard lock(m_endsMutex);
    m_provider = std::move(relay);
}

void CommandChannel::SetCore(std::weak_ptr<CoreCommandHandler> core) {
    std::lock_guard lock(m_endsMutex);
    m_core = std::move(core);
}

namespace {
std::optional<util::AutoBuffer> Copy(const util::AutoBuffer* payload) {
    if (payload == nullptr) return std::nullopt;
    return util::AutoBuffer(payload->Data(), payload->Size());
}
}  // namespace

boost::system::error_code CommandChannel::PostToProvider(Command command, const util::AutoBuffer* payload) {
    if (!m_inbound.Post({command, Copy(payload)})) return util::MakeErrorCode(util::eNotInitialized);
    return {};
}

boost::system::error_code CommandChannel::PostToCore(Command command, const util::AutoBuffer* payload) {
    if (!m_outbound.Post({command, Copy(payload)})) return util::MakeErrorCode(util::eNotInitialized);
    return {};
}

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
