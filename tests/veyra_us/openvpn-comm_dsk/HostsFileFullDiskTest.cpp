// The agent's hosts file on a data disk that is full (needs root). The data directory is, in a
// private mount namespace, an overlay whose writable layer is a small tmpfs filled to the last
// page, as on a machine whose root is an overlay: every new byte fails with ENOSPC, while the
// truncation of the existing file still succeeds. The file must keep its old text until a new
// text has been written in full.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/sysinfo_us/SystemInfo.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelFakes.h"
#include "veyra_us/openvpn-comm_dsk/TunnelDesktopServices.h"

namespace veyra::openvpn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVariable = "VEYRA_HOSTS_FULL_DISK_CHILD";
constexpr const char* kOldText = "192.0.2.10         datacenter.veyr.local\n192.0.2.77         speedtest.veyr.local\n";

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Fills the file system at the directory until it refuses one more byte.
void Fill(const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    const std::string page(4096, 'f');
    while (out.write(page.data(), static_cast<std::streamsize>(page.size())) && out.flush()) {
    }
    std::ofstream one(file.string() + ".1", std::ios::binary);
    while (one.put('f') && one.flush()) {
    }
}

// Runs (only) in the private mount namespace that the parent test starts with unshare(1).
class HostsFileFullDiskChild : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv(kChildVariable), nullptr) << "runs inside HostsFileFullDisk only";
        const fs::path data = util::GetApplicationDataDirectory();
        m_scratch = fs::path(std::getenv(kChildVariable));
        const fs::path layer = m_scratch / "layer";
        fs::create_directories(layer);
        ASSERT_EQ(::mount("veyra-hosts-test", layer.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0700"), 0)
            << std::strerror(errno);
        fs::create_directories(layer / "upper");
        fs::create_directories(layer / "work");
        const std::string options = "lowerdir=" + data.string() + ",upperdir=" + (layer / "upper").string() +
                                    ",workdir=" + (layer / "work").string();
        ASSERT_EQ(::mount("veyra-hosts-overlay", data.c_str(), "overlay", 0, options.c_str()), 0)
            << std::strerror(errno);
        m_filler = layer / "filler";
        Fill(m_filler);
    }

    DesktopPorts Ports() {
        DesktopPorts ports;
        ports.settings = std::make_shared<MapTunnelSettings>();
        ports.interceptor = std::make_shared<fakes::FakeInterceptorPort>();
        ports.resolve = [](const std::string&, std::vector<std::string>& addresses) {
            addresses = {"192.0.2.99"};
            return boost::system::error_code();
        };
        return ports;
    }

    fs::path m_scratch;
    fs::path m_filler;
};

TEST_F(HostsFileFullDiskChild, DISABLED_OldTextSurvivesEveryWriteThatDoesNotFit) {
    const std::string path = GetVeyraHostFilePath();
    ASSERT_EQ(ReadAll(path), kOldText);

    TunnelFacts facts;
    facts.tunnelId = 7;
    facts.datapodAddress = "198.51.100.20";
    auto tunnel = TunnelDesktopServices::Create(facts, Ports());
    tunnel->PrepareVeyraHostFile_dsk();
    EXPECT_EQ(ReadAll(path), kOldText);
    EXPECT_FALSE(tunnel->CreatedHostFile());
    tunnel->AppendToVeyraHostFile_dsk("198.51.100.21", "speedtest.veyr.local");
    EXPECT_EQ(ReadAll(path), kOldText);
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
        EXPECT_EQ(entry.path().filename().string().rfind("veyra-hosts.", 0), std::string::npos)
            << "left behind: " << entry.path();

    // Once there is room again, the new text replaces the old one whole.
    fs::remove(m_filler);
    fs::remove(m_filler.string() + ".1");
    tunnel->PrepareVeyraHostFile_dsk();
    EXPECT_TRUE(tunnel->CreatedHostFile());
    EXPECT_EQ(ReadAll(path), "198.51.100.20      datacenter.veyr.local\n");
    tunnel->AppendToVeyraHostFile_dsk("198.51.100.21", "speedtest.veyr.local");
    EXPECT_EQ(ReadAll(path), "198.51.100.20      datacenter.veyr.local\n198.51.100.21      speedtest.veyr.local\n");
}

TEST(HostsFileFullDisk, OldTextSurvivesAFullDataDisk) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] to mount";
    const fs::path data = util::GetApplicationDataDirectory();
    fs::create_directories(data);
    const fs::path path = GetVeyraHostFilePath();
    std::ofstream(path, std::ios::binary) << kOldText;
    char pattern[] = "/tmp/veyra-hosts-full-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path scratch = pattern;

    // The child's mounts vanish with its namespace, even when it fails.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string command = std::string(kChildVariable) + "='" + scratch.string() +
                                "' unshare --mount --propagation private '" + self +
                                "' --gtest_also_run_disabled_tests --gtest_filter=HostsFileFullDiskChild.* 2>&1";
    std::string output;
    int status = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
        status = ::pclose(pipe);
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    EXPECT_EQ(ReadAll(path), kOldText);  // the real directory never saw the writes
    fs::remove(path, ignored);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace veyra::openvpn
