/*
 * Points the platform's path resolver at a temporary root before each test and clears it
 * afterwards, so the preferences opened here live in a plist below that root. Text opens its own
 * instance for each call and so shows what another reader would get, not changes a test has yet to
 * commit.
 */
#pragma once
// A data directory of its own under a temporary root, and trace capture.

#include <memory>

#include "fake/paths/FixedRootPathResolver.h"
#include "support/TestSupport.h"
#include "support/TraceCapture.h"
#include "util/preferences_us/Preferences.h"
#include "util/preferences_us/Preferences_osx.h"

namespace veyra::util {

class PreferencesFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetPathResolver(std::make_shared<platform::FixedRootPathResolver>(m_root.Path().string()));
        m_dataDir = m_root.Path().string() + "/Library/Application Support/Orvalle Veyr Agent";
        m_plist = m_dataDir + "/com.orvalle.veyra.plist";
    }
    void TearDown() override { platform::SetPathResolver(nullptr); }

    std::shared_ptr<Preferences> Open() { return Preferences::Create(kVeyraAppKey); }
    std::string Text(const std::string& key) {
        std::string value;
        // An entry that is not text gives "<absent>" too, as GetPref refuses it.
        return Open()->GetPref(kVeyraAppKey, key, value) ? value : "<absent>";
    }

    test::TempDir m_root;
    test::TraceCapture m_trace;
    std::string m_dataDir;
    std::string m_plist;
};

}  // namespace veyra::util
