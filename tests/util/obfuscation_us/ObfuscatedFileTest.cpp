#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "fake/machine/FakeMachineInfo.h"
#include "support/TestSupport.h"
#include "support/TraceCapture.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/obfuscation_us/Obfuscation.h"
#include "util/sysinfo_us/SystemInfoTesting.h"

namespace veyra::util::crypto {
namespace {

constexpr const char* kUuid = "564D0E1B-8E2E-4A6F-9E47-2C1D5B3F7A90";

std::string Md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 15]);
    }
    return hex;
}

const boost::system::error_code kIllegalSequence(EILSEQ, boost::system::generic_category());

class ObfuscatedFileTest : public ::testing::Test {
protected:
    void SetUp() override { UseMachine(kUuid); }
    void TearDown() override {
        platform::SetMachineInfo(nullptr);
        ResetSystemInfoCachesForTest();
    }
    void UseMachine(const std::string& uuid) {
        auto fake = std::make_shared<platform::FakeMachineInfo>();
        fake->SetPlatformUUID(uuid);
        platform::SetMachineInfo(fake);
        ResetSystemInfoCachesForTest();
    }
    std::vector<std::string> DirectoryEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir m_dir;
    test::TraceCapture m_trace;
};

TEST_F(ObfuscatedFileTest, WritesTheObfuscatedTextAndReadsItBack) {
    const std::string path = m_dir.File("cid.lic");
    std::string digest;
    ASSERT_FALSE(WriteObfuscatedTextToFile(path, "{\"customer\": 42}", digest));
    std::string expected;
    ASSERT_FALSE(ObfuscateString(kUuid, "cid.lic", "{\"customer\": 42}", expected));
    const std::string onDisk = test::ReadFile(path);
    EXPECT_EQ(onDisk, expected);  // the whole file, no header or line break
    EXPECT_EQ(digest, Md5Hex(onDisk));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"cid.lic"});  // no temporary file left

    std::string text, readDigest;
    ASSERT_FALSE(ReadObfuscatedFileContents(path, text, readDigest));
    EXPECT_EQ(text, "{\"customer\": 42}");
    EXPECT_EQ(readDigest, digest);

    ASSERT_FALSE(WriteObfuscatedTextToFile(path, "second"));  // replaces the file
    ASSERT_FALSE(ReadObfuscatedFileContents(path, text));
    EXPECT_EQ(text, "second");
}

TEST_F(ObfuscatedFileTest, ReadsOnlyUnderTheSameNameOnTheSameMachine) {
    const std::string plain = "a bearer token of some length";
    const std::string path = m_dir.File("br.lic");
    ASSERT_FALSE(WriteObfuscatedTextToFile(path, plain));

    std::filesystem::rename(path, m_dir.File("cr.lic"));
    std::string text;
    const auto renamed = ReadObfuscatedFileContents(m_dir.File("cr.lic"), text);
    EXPECT_TRUE(renamed == kIllegalSequence || (!renamed && text != plain));
    std::filesystem::rename(m_dir.File("cr.lic"), path);

    UseMachine("00000000-1111-2222-3333-444444444444");
    text = "kept";
    EXPECT_EQ(ReadObfuscatedFileContents(path, text), kIllegalSequence);
    EXPECT_NE(text, plain);
    EXPECT_GE(m_trace.Count("Unable comprehend obfuscated file data"), 1u);

    UseMachine(kUuid);
    EXPECT_FALSE(ReadObfuscatedFileContents(path, text));
    EXPECT_EQ(text, plain);
}

TEST_F(ObfuscatedFileTest, MissingAndDecoratedFiles) {
    std::string text;
    std::string digest = "none";
    EXPECT_EQ(ReadObfuscatedFileContents(m_dir.File("bl.lic"), text, digest), kIllegalSequence);
    EXPECT_EQ(digest, "none");
    EXPECT_EQ(m_trace.Count("Unable comprehend obfuscated file data"), 1u);
    EXPECT_EQ(m_trace.Count("Error: Unable to unobfuscate file " + m_dir.File("bl.lic")), 1u);

    const std::string path = m_dir.File("apc.lic");
    ASSERT_FALSE(WriteObfuscatedTextToFile(path, "settings"));
    std::ofstream(path, std::ios::app) << "\n";
    EXPECT_FALSE(ReadObfuscatedFileContents(path, text));
    EXPECT_EQ(text, "settings");
}

TEST_F(ObfuscatedFileTest, FailedWritesAreReportedAndLeaveNoPartialFile) {
    const std::string blocker = m_dir.Write("plainfile", "x");
    auto ec = WriteObfuscatedTextToFile(blocker + "/cid.lic", "text");
    EXPECT_EQ(ec, boost::system::error_code(EIO, boost::system::generic_category()));
    EXPECT_EQ(m_trace.Count("Failed to open file"), 1u);

    std::string digest = "none";
    ec = WriteObfuscatedTextToFile(blocker + "/cid.lic", "text", digest);
    EXPECT_TRUE(ec);
    EXPECT_EQ(digest, "none");
    EXPECT_EQ(m_trace.Count("Error: Unable to write obfuscated text to file"), 1u);

    ec = WriteObfuscatedTextToFile(m_dir.File("x.lic"), "bad\xff");
    EXPECT_EQ(ec, MakeErrorCode(eInvalidParameter));
    EXPECT_EQ(m_trace.Count("Unable to obfuscate data"), 1u);
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("x.lic")));
}

TEST_F(ObfuscatedFileTest, WriteErrorKeepsTheOldFile) {
    const std::string path = m_dir.File("dr.lic");
    ASSERT_FALSE(WriteObfuscatedTextToFile(path, "old"));
    const std::string before = test::ReadFile(path);
    // In a child limited to small files, a long text cannot be written.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto ec = WriteObfuscatedTextToFile(path, std::string(4096, 'n'));
        ::_exit(ec == boost::system::error_code(EFBIG, boost::system::generic_category()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(test::ReadFile(path), before);
    EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"dr.lic"});
}

TEST_F(ObfuscatedFileTest, NoMachineUuidNoFile) {
    UseMachine("");
    const std::string path = m_dir.File("cid.lic");
    EXPECT_EQ(WriteObfuscatedTextToFile(path, "text"), MakeErrorCode(eNotFound));
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace veyra::util::crypto
