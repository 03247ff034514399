/*
 * Builds the fakes, settings and temporary directory for each test and wires them into the
 * process-wide orchestrator. SetUp creates no orchestrator, so a test first adjusts the settings
 * and fakes and then calls Create(). The sleep hook notes each duration and runs m_onSleep, which
 * lets a test act in the middle of a stop. TearDown stops the orchestrator and resets the
 * singleton, so that the next test starts anew.
 */
#pragma once
// A fresh orchestrator over recording fakes, an in-memory configuration and a clock that never waits.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/CoordinatorTestAccess.h"
#include "support/FakeComponents.h"
#include "support/TestSupport.h"
#include "support/TraceCapture.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/orchestrator/ConfigAccess.h"
#include "veyra_us/orchestrator/MemoryConfig.h"
#include "veyra_us/orchestrator/VeyraOrchestrator.h"

namespace veyra {

namespace test {

class OrchestratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ComponentCoordinatorTestAccess::ClearTerminating();
        m_config = std::make_shared<MemoryConfig>();
        m_factory = std::make_shared<fake::FakeComponentFactory>();
        // Writes to the factory's log, so calls of the interceptor and of the created components
        // form one sequence.
        m_interceptor = std::make_shared<fake::FakeInterceptorComm>(m_factory->Log());
        m_dataDir = std::make_unique<TempDir>();
    }

    void TearDown() override {
        if (m_orchestrator) {
            m_orchestrator->Stop();
            // The fixture's own reference goes before the singleton is reset, so it does not keep
            // the old orchestrator alive.
            m_orchestrator.reset();
        }
        VeyraOrchestrator::ResetInstance();
        ComponentCoordinatorTestAccess::ClearTerminating();
    }

    // Creates the singleton with the fixture's wiring.
    VeyraOrchestrator& Create() {
        OrchestratorEnvironment environment;
        environment.factory = m_factory;
        environment.config = m_config;
        environment.dataDirectory = m_dataDir->Path().string();
        environment.crashReportDirectories = m_crashDirectories;
        environment.sleep = [this](std::chrono::milliseconds duration) {
            {
                // Held only for the push, so m_onSleep may call Sleeps() without a deadlock.
                std::lock_guard lock(m_sleepMutex);
                m_sleeps.push_back(duration.count());
            }
            if (m_onSleep) m_onSleep();
        };
        environment.now = [this] { return m_now; };
        environment.commandThreadsInChannel = m_commandThreadsInChannel;
        // Must come before GetInstance, which creates the orchestrator from this environment.
        VeyraOrchestrator::SetEnvironment(environment);
        m_orchestrator = VeyraOrchestrator::GetInstance();
        return *m_orchestrator;
    }

    // Whether the coordinator leaves the command threads to the program's channel.
    bool m_commandThreadsInChannel = false;

    std::vector<long> Sleeps() {
        std::lock_guard lock(m_sleepMutex);
        return m_sleeps;
    }

    std::vector<std::string> Calls() const { return m_factory->Log()->Lines(); }

    std::shared_ptr<MemoryConfig> m_config;
    std::shared_ptr<fake::FakeComponentFactory> m_factory;
    std::shared_ptr<fake::FakeInterceptorComm> m_interceptor;
    std::unique_ptr<TempDir> m_dataDir;
    std::vector<std::string> m_crashDirectories;
    std::shared_ptr<VeyraOrchestrator> m_orchestrator;
    // Stands still unless a test moves it; the hook reads it anew at each call.
    std::chrono::system_clock::time_point m_now = std::chrono::system_clock::time_point(std::chrono::hours(1000));
    std::function<void()> m_onSleep;

private:
    std::mutex m_sleepMutex;
    std::vector<long> m_sleeps;
};

}  // namespace test
}  // namespace veyra
