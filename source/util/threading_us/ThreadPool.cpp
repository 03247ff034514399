#include "util/threading_us/ThreadPool.h"

namespace veyra::util {

ThreadPool::ThreadPool(std::string name, std::size_t threadCount)
    : m_ioContext(std::make_shared<boost::asio::io_context>()),
      m_workGuard(std::in_place, boost::asio::make_work_guard(*m_ioContext)),
      m_group(name + "-Group"),
      m_name(std::move(name)) {
    try {
        for (std::size_t i = 0; i < threadCount; ++i) {
            // Each thread keeps the context alive until its run loop has returned.
            m_group.CreateThread(m_name + "-Thread" + std::to_string(i), [context = m_ioContext] { context->run(); });
        }
    } catch (...) {
        Stop();  // end the threads already started, or the group's join would wait for ever
        throw;
    }
}

ThreadPool::~ThreadPool() { Stop(); }

void ThreadPool::Stop() {
    m_stopping.Set(true);
    {
        std::lock_guard lock(m_guardMutex);
        m_workGuard.reset();
    }
    // Stopped on one of its own threads (its last owner let go there): the work that thread is doing
    // keeps the context from running out of work, so the other threads would never leave their run
    // loops and the join would wait for ever. What is queued is dropped, as a stop's later posts are.
    if (m_group.HasCurrentThread()) m_ioContext->stop();
    m_group.JoinAll();
    m_ioContext->stop();
}

}  // namespace veyra::util
