// One contract for every MachineInfo: the Linux implementation on this machine and the fake
// prepared with what this machine would answer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <memory>

#include "fake/machine/FakeMachineInfo.h"
#include "linux/machine/LinuxMachineInfo.h"

namespace veyra::platform {
namespace {

// The kernel keeps this link, so the expected path depends neither on argv[0] nor on the working
// directory.
std::string OwnExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The typed tests reach an implementation only through the static Make, so another one needs just
// such a struct and an entry in Implementations.
struct LinuxFactory {
    static std::shared_ptr<MachineInfo> Make() { return std::make_shared<LinuxMachineInfo>(); }
};

struct FakeFactory {
    static std::shared_ptr<MachineInfo> Make() {
        auto fake = std::make_shared<FakeMachineInfo>();
        fake->SetPlatformUUID("3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
        fake->SetOsVersion(OsVersion{12, 0, 0});
        fake->SetOsDescription(OsDescription{"Debian GNU/Linux", "12"});
        fake->SetComputerName("host");
        // The tests below ask for this process and for root, so the fake has to know both.
        fake->SetExecutablePath(::getpid(), OwnExecutable());
        fake->SetUser("root", UserAccount{0, "/bin/bash"});
        return fake;
    }
};

template <class Factory>
class MachineInfoContract : public ::testing::Test {};
using Implementations = ::testing::Types<LinuxFactory, FakeFactory>;
TYPED_TEST_SUITE(MachineInfoContract, Implementations);

TYPED_TEST(MachineInfoContract, PlatformUuidIsCanonicalOrEmptyAndStable) {
    auto info = TypeParam::Make();
    const std::string uuid = info->PlatformUUID();
    EXPECT_EQ(uuid, info->PlatformUUID());
    // The contract allows an empty UUID, so the checks of its form are skipped and not failed.
    if (uuid.empty()) GTEST_SKIP() << "this machine has no readable UUID";
    ASSERT_EQ(uuid.size(), 36u);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // The groups have 8-4-4-4-12 digits, which puts the dashes at 8, 8+5=13, 18 and 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(uuid[i], '-');
        } else {
            // isxdigit would also let lower-case a to f through. The cast is needed because
            // isdigit must not be given a negative char.
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(uuid[i])) || (uuid[i] >= 'A' && uuid[i] <= 'F'))
                << uuid;
        }
    }
}

TYPED_TEST(MachineInfoContract, TheSystemsOwnNameForPeople) {
    auto info = TypeParam::Make();
    const auto description = info->OperatingSystemDescription();
    if (!description) GTEST_SKIP() << "this machine names no system";
    EXPECT_FALSE(description->name.empty());
    EXPECT_EQ(description->name.find("macOS"), std::string::npos);
    // This catches control characters such as a line break left over from a file. The cast keeps
    // UTF-8 bytes from 0x80 upwards from counting as negative.
    for (const char c : description->name + description->version) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
}

TYPED_TEST(MachineInfoContract, ExecutablePathOfThisProcessAndOfNoProcess) {
    auto info = TypeParam::Make();
    std::string path;
    EXPECT_EQ(info->ExecutablePath(::getpid(), path), 0);
    EXPECT_EQ(path, OwnExecutable());
    std::string untouched = "kept";
    // 0x3fffffff is 1073741823, far above the highest process id that Linux hands out, so the
    // lookup has to fail, and it must leave the caller's text alone.
    EXPECT_NE(info->ExecutablePath(0x3fffffff, untouched), 0);
    EXPECT_EQ(untouched, "kept");
}

TYPED_TEST(MachineInfoContract, UserLookup) {
    auto info = TypeParam::Make();
    std::optional<UserAccount> account;
    ASSERT_EQ(info->LookupUser("root", account), 0);
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(account->uid, 0u);
    // An unknown user is not an error: the call returns 0 and empties the account, which still
    // holds root from the lookup before.
    EXPECT_EQ(info->LookupUser("no-such-user-veyra-test", account), 0);
    EXPECT_FALSE(account.has_value());
}

TYPED_TEST(MachineInfoContract, SystemFactsAreAnswered) {
    auto info = TypeParam::Make();
    EXPECT_FALSE(info->ComputerName().empty());
    const auto version = info->OperatingSystemVersion();
    ASSERT_TRUE(version.has_value());
    EXPECT_GT(version->major, 0);
    std::string workgroup;
    EXPECT_TRUE(info->Workgroup(workgroup));
}

TEST(FakeMachineInfo, RecordsEveryQuestion) {
    FakeMachineInfo fake;
    std::string text;
    std::optional<UserAccount> account;
    // Nothing was prepared in this fake, so questions are recorded even when it has no answer.
    // Each entry is the method name, followed by the argument if there is one.
    fake.PlatformUUID();
    (void)fake.ExecutablePath(42, text);
    (void)fake.LookupUser("alice", account);
    fake.Workgroup(text);
    EXPECT_EQ(fake.Calls(),
              (std::vector<std::string>{"PlatformUUID", "ExecutablePath 42", "LookupUser alice", "Workgroup"}));
}

}  // namespace
}  // namespace veyra::platform
