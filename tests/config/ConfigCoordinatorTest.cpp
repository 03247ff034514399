#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "config/ConfigCoordinator.h"
#include "fake/paths/FixedRootPathResolver.h"
#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/preferences_us/Preferences.h"

namespace veyra::config {
namespace {

// The same identifier must be given when a value is written and when it is read; a different one
// does not bring the text back.
constexpr const char* kUuid = "564D0E1B-8E2E-4A6F-9E47-2C1D5B3F7A90";

class ConfigCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable string.
        // Afterwards it holds the real directory name.
        std::string pattern = (std::filesystem::temp_directory_path() / "veyra-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        platform::SetPathResolver(std::make_shared<platform::FixedRootPathResolver>(m_root));
        m_plist = m_root + "/Library/Application Support/Orvalle Veyr Agent/com.orvalle.veyra.plist";
        logging::SetTraceSink(&m_sink);
        logging::TraceEnabled() = true;
        // Constructed once the data directory points into the test's root.
        m_coordinator = std::make_unique<ConfigCoordinator>();
    }
    // The coordinator goes first, while the resolver and the sink it may use are still in place.
    // The sink pointer must be cleared too, because m_sink dies with the fixture.
    void TearDown() override {
        m_coordinator.reset();
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
        platform::SetPathResolver(nullptr);
        std::filesystem::remove_all(m_root);
    }
    // A missing file reads as an empty string, so a check that some text is absent also passes
    // when there is no file.
    std::string FileText() const {
        std::ifstream in(m_plist, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string m_root;
    std::string m_plist;
    platform::RecordingSystemLog m_sink;
    std::unique_ptr<ConfigCoordinator> m_coordinator;
};

TEST_F(ConfigCoordinatorTest, ObfuscatedValueRoundTripsThroughTheFile) {
    const std::string digest = "0cc175b9c0f1b6a831c399e269772661";
    ASSERT_FALSE(m_coordinator->SetObfuscatedConfig("BCH", kUuid, digest));
    // The key name stays readable in the file; only the value is hidden.
    EXPECT_NE(FileText().find("<key>BCH</key>"), std::string::npos);
    EXPECT_EQ(FileText().find(digest), std::string::npos);

    std::string value;
    ASSERT_FALSE(m_coordinator->GetObfuscatedConfig("BCH", kUuid, value));
    EXPECT_EQ(value, digest);
    ConfigCoordinator another;  // a later process reads the same value
    ASSERT_FALSE(another.GetObfuscatedConfig("BCH", kUuid, value));
    EXPECT_EQ(value, digest);
}

TEST_F(ConfigCoordinatorTest, AbsentKeyAndAnotherMachine) {
    // The starting text shows that a failed lookup leaves the output argument as it was.
    std::string value = "kept";
    EXPECT_EQ(m_coordinator->GetObfuscatedConfig("BCH", kUuid, value), util::MakeErrorCode(util::eNotFound));
    EXPECT_EQ(value, "kept");
    EXPECT_EQ(m_sink.LinesContaining("Failed to get BCH, error: Not found - (14)").size(), 1u);

    ASSERT_FALSE(m_coordinator->SetObfuscatedConfig("BCH", kUuid, "abcdef"));
    // The key exists, so this failure comes from the identifier, which differs from the one used
    // for writing.
    EXPECT_TRUE(m_coordinator->GetObfuscatedConfig("BCH", "00000000-0000-0000-0000-000000000001", value));
    EXPECT_NE(value, "abcdef");
}

TEST_F(ConfigCoordinatorTest, OnlyPreferenceKeysCanBeSet) {
    // The first key is known but is not a preference, the second is unknown, and the third shows
    // that names are case-sensitive, as BCH is accepted. All three return EINVAL, so only the
    // trace tells the reasons apart.
    const struct {
        const char* key;
        const char* trace;
    } cases[] = {
        {"disableZTNA", "Error: only registry settings can be set through ConfigCoordinator"},
        {"noSuchKey", "Error: Config noSuchKey is not a valid config name for Veyr Agent"},
        {"bch", "Error: Config bch is not a valid config name for Veyr Agent"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m_coordinator->SetObfuscatedConfig(c.key, kUuid, "v"),
                  boost::system::error_code(EINVAL, boost::system::generic_category()))
            << c.key;
        EXPECT_EQ(m_sink.LinesContaining(c.trace).size(), 1u) << c.key;
    }
    EXPECT_TRUE(ConfigCoordinator::VerifyThatConfigIsFromRegistry("BETG"));
    // Nothing of the refused keys reached the file (which construction made for "x-guid").
    for (const auto& c : cases) EXPECT_EQ(FileText().find(std::string("<key>") + c.key), std::string::npos);
}

TEST_F(ConfigCoordinatorTest, FailedCommitIsAProtocolErrorAndNamesTheKeyOnly) {
    std::filesystem::create_directories(std::filesystem::path(m_plist).parent_path());
    std::ofstream(m_plist) << "damaged";
    // A damaged file alone is moved aside and replaced; a commit fails when its lock cannot be taken.
    std::filesystem::remove(m_plist + ".lock");
    // A directory standing where the lock file belongs cannot be opened as one. Any existing lock
    // file is removed first, since a directory cannot be created over it.
    std::filesystem::create_directories(m_plist + ".lock");
    const std::string secret = "s3cr3t-bearer-value";
    EXPECT_EQ(m_coordinator->SetObfuscatedConfig("BCH", kUuid, secret),
              boost::system::error_code(EPROTO, boost::system::generic_category()));
    // The commit gave up before touching the file, so the damaged text is still there.
    EXPECT_EQ(FileText(), "damaged");
    EXPECT_EQ(m_sink.LinesContaining("prefs commit failed for BCH").size(), 1u);
    EXPECT_EQ(m_sink.LinesContaining(secret).size(), 0u);
    // The byte 0xff is never valid in UTF-8. The lock is still blocked, yet the error is a
    // different one, so the value is refused before the commit is tried.
    EXPECT_EQ(m_coordinator->SetObfuscatedConfig("BCH", kUuid, "bad\xff"),
              util::MakeErrorCode(util::eInvalidParameter));
    EXPECT_EQ(m_sink.LinesContaining("Failed to set BCH, error: Invalid parameter - (19)").size(), 1u);
}

TEST_F(ConfigCoordinatorTest, ConcurrentWritersAndReaders) {
    std::vector<std::thread> threads;
    // Odd threads share BCH and even threads share BETG, so each key has two competing writers.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([this, i] {
            const std::string key = i % 2 ? "BCH" : "BETG";
            for (int r = 0; r < 5; ++r) {
                (void)m_coordinator->SetObfuscatedConfig(key, kUuid, "value-" + std::to_string(r));
                std::string value;
                (void)m_coordinator->GetObfuscatedConfig(key, kUuid, value);
            }
        });
    }
    for (auto& t : threads) t.join();
    // The last write to a key is the final round of whichever of its two threads finished later,
    // and that round writes value-4. The result is therefore fixed although the order is not.
    std::string value;
    ASSERT_FALSE(m_coordinator->GetObfuscatedConfig("BCH", kUuid, value));
    EXPECT_EQ(value, "value-4");
    ASSERT_FALSE(m_coordinator->GetObfuscatedConfig("BETG", kUuid, value));
    EXPECT_EQ(value, "value-4");
}

}  // namespace
}  // namespace veyra::config
