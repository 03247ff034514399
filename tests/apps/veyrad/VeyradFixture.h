#pragma once
// The built veyrad run as a process under a temporary VEYRA_ROOT, as root or as the unprivileged
// user 65534 (setpriv), with its standard output, standard error and exit status; and the test's
// own view of the same data directory (preferences, configuration store, obfuscated files).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigCoordinator.h"
#include "config/ConfigStore.h"
#include "fake/paths/FixedRootPathResolver.h"
#include "paths/PathResolver.h"
#include "util/http_us/PeerProcess.h"
#include "util/obfuscation_us/Obfuscation.h"
#include "util/preferences_us/Preferences.h"
#include "util/product_us/Product.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::launcher::test {

using veyra::test::ReadFileText;
using veyra::test::TempDir;
using veyra::test::WriteFileText;

struct VeyradRun {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
};

class VeyradTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::permissions(m_root.Path(), std::filesystem::perms(0755));
        platform::SetPathResolver(std::make_shared<platform::FixedRootPathResolver>(m_root.Path()));
        m_dataDir = util::GetApplicationDataDirectory();
        std::filesystem::create_directories(m_dataDir);
    }
    void TearDown() override {
        config::ConfigCoordinator::ResetInstance();
        platform::SetPathResolver(nullptr);
    }

    // Runs veyrad with the arguments; unprivileged runs it as user and group 65534.
    VeyradRun Run(const std::vector<std::string>& args, bool unprivileged = false,
                  const std::vector<std::string>& extraEnvironment = {}) {
        return RunUnder(m_root.Path(), m_root.Path(), args, unprivileged, extraEnvironment);
    }
    // Runs veyrad with VEYRA_ROOT set to root; its output is kept in files of outputDir.
    VeyradRun RunUnder(const std::string& root, const std::string& outputDir, const std::vector<std::string>& args,
                       bool unprivileged = false, const std::vector<std::string>& extraEnvironment = {}) {
        std::vector<std::string> argv;
        if (unprivileged) argv = {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "--"};
        argv.push_back(VEYRAD_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {"VEYRA_ROOT=" + root, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
        const std::string outFile = outputDir + "/veyrad.out";
        const std::string errFile = outputDir + "/veyrad.err";
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            std::vector<char*> e;
            for (auto& s : env) e.push_back(s.data());
            e.push_back(nullptr);
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        VeyradRun run;
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadFileText(outFile);
        run.err = ReadFileText(errFile);
        return run;
    }

    std::shared_ptr<util::Preferences> Prefs() { return util::Preferences::Create(util::kVeyraAppKey); }
    std::string Pref(const std::string& key) {
        std::string value;
        return Prefs()->GetPref(util::kVeyraAppKey, key, value) ? value : std::string("<absent>");
    }
    void SetPref(const std::string& key, const std::string& value) {
        auto prefs = Prefs();
        ASSERT_TRUE(prefs->SetPref(util::kVeyraAppKey, key, value));
        ASSERT_TRUE(prefs->Commit(util::kVeyraAppKey));
    }
    std::string DataFile(const std::string& name) const { return m_dataDir + "/" + name; }
    // The clear text of "cid.lic", or "<none>".
    std::string CustomerIdFile() {
        std::string text;
        if (!std::filesystem::exists(DataFile("cid.lic"))) return "<none>";
        if (util::crypto::ReadObfuscatedFileContents(DataFile("cid.lic"), text)) return "<unreadable>";
        return text;
    }

    TempDir m_root;
    std::string m_dataDir;
};

}  // namespace veyra::launcher::test
