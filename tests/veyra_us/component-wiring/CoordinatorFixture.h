#pragma once
// A real configuration coordinator on the fixture's temporary data directory, and the source the
// adapters take it from.

#include <memory>

#include "config/ConfigCoordinator.h"
#include "config/ConfigTestFixture.h"
#include "veyra_us/component-wiring/CoordinatorSource.h"

namespace veyra::wiring::test {

class CoordinatorTestBase : public config::test::ConfigTestBase {
protected:
    void SetUp() override {
        ConfigTestBase::SetUp();
        m_coordinator = std::make_shared<config::ConfigCoordinator>();
        m_source = FixedCoordinator(m_coordinator);
    }
    void TearDown() override {
        m_coordinator.reset();
        ConfigTestBase::TearDown();
    }

    std::shared_ptr<config::ConfigCoordinator> m_coordinator;
    CoordinatorSource m_source;
};

}  // namespace veyra::wiring::test
