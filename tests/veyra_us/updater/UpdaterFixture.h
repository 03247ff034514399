#pragma once
// Update images made at test time: certificates (a signing CA with its code-signing certificate,
// another CA with its own, a signer not meant for code signing, a TLS server certificate), tar
// archives with an installer package and an update script, and their detached signatures.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc_us/uicomm_dsk/UIComm_dsk.h"
#include "support/TestSupport.h"
#include "support/TraceCapture.h"
#include "util/crypto_us/Hashing.h"
#include "veyra_us/orchestrator/MemoryConfig.h"
#include "veyra_us/updater/AgentUpdaterComponent_dsk.h"

namespace veyra::test {

// Records what the updater published to users.
class RecordingUIComm final : public UIComm_dsk {
public:
    void SendEnableTrace(bool) override {}
    void SendEmulateUpdateClick() override {}
    void SendEnabledWebViewDevTools() override {}
    void SendUpdaterError(int32_t error, const std::string& user) override {
        Add("updater error " + std::to_string(error) + " to " + user);
    }
    void SendLaunchInstallerForUpdateMessage(const std::string& mountPoint, const std::string& user) override {
        Add("launch installer " + mountPoint + " to " + user);
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    void Add(const std::string& line) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(line);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Keys and certificates shared by all tests of the program (made once).
class TestPki {
public:
    static const TestPki& Get() {
        static TestPki pki;
        return pki;
    }
    std::string operator/(const std::string& name) const { return m_dir / name; }

    // Signs the file with the named signer ("signer", "other-signer", "tls-signer") into out.
    void Sign(const std::string& file, const std::string& signer, const std::string& out) const {
        const auto r = RunCommand("openssl cms -sign -binary -md sha256 -in '" + file + "' -signer '" +
                                      (*this / (signer + ".pem")) + "' -inkey '" + (*this / (signer + ".key")) +
                                      "' -outform DER -out '" + out + "'",
                                  true);
        if (r.exitCode != 0) throw std::runtime_error("openssl cms -sign failed: " + r.output);
    }

private:
    TestPki() {
        WriteFile(
            m_dir / "ext.cnf",
            "[code]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n"
            "[tls]\nbasicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
            "extendedKeyUsage=serverAuth\n");
        MakeCa("ca", "Test Update CA");
        MakeCa("other-ca", "Other Update CA");
        MakeLeaf("signer", "ca", "code");
        MakeLeaf("other-signer", "other-ca", "code");
        MakeLeaf("tls-signer", "ca", "tls");
        MakeLeaf("server", "ca", "tls");
    }
    void Run(const std::string& command) {
        const auto r = RunCommand("cd '" + m_dir.Path().string() + "' && " + command, true);
        if (r.exitCode != 0) throw std::runtime_error(command + ": " + r.output);
    }
    void MakeCa(const std::string& name, const std::string& cn) {
        Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " +
            name + ".pem -days 2 -subj '/CN=" + cn +
            "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    }
    void MakeLeaf(const std::string& name, const std::string& ca, const std::string& section) {
        Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " +
            name + ".csr -subj '/CN=" + name + "'");
        Run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " +
            name + ".pem -days 2 -extfile ext.cnf -extensions " + section);
    }
    TempDir m_dir;
};

// An archive's entries: name to content (a name ending in "/" is a directory).
using ArchiveEntries = std::map<std::string, std::string>;

inline const char* kPackageName = "Orvalle Veyr Agent 9.1.pkg";

// The entries of a good image: the package and a script that records its arguments in the result file.
inline ArchiveEntries GoodEntries() {
    return {{kPackageName, "package bytes\n"}, {"run-updater.sh", "echo \"installed $(basename \"$1\")\" >> \"$2\"\n"}};
}

// Writes a tar archive of the entries to `out`.
inline void MakeArchive(const ArchiveEntries& entries, const std::string& out) {
    TempDir content;
    std::vector<std::string> args = {"/usr/bin/tar", "-c", "-f", out, "-C", content.Path().string()};
    for (const auto& [name, data] : entries) {
        if (!name.empty() && name.back() == '/')
            std::filesystem::create_directories(content / name);
        else
            WriteFile(content / name, data);
        args.push_back(name);
    }
    if (RunProgram(args) != 0) throw std::runtime_error("tar failed");
}

inline std::string Sha256Of(const std::string& path) {
    std::string digest;
    if (util::crypto::GetSHA256ForFile(path, digest)) throw std::runtime_error("digest failed");
    return digest;
}

// Waits (bounded) until the file contains the text; the update script runs detached.
inline bool WaitForFileText(const std::string& path, const std::string& text,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ReadFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

inline constexpr uid_t kDownloaderUid = 65534;

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_data = std::make_unique<TempDir>();
        ::chmod(m_data->Path().c_str(), 0755);
        m_downloads = std::make_unique<TempDir>();
        // The downloads directory is the downloading user's.
        ::chmod(m_downloads->Path().c_str(), 0755);
        (void)!::chown(m_downloads->Path().c_str(), kDownloaderUid, kDownloaderUid);
        m_config = std::make_shared<MemoryConfig>();
        m_ui = std::make_shared<RecordingUIComm>();
    }

    AgentUpdaterEnvironment Environment() {
        AgentUpdaterEnvironment environment;
        environment.config = m_config;
        environment.dataDirectory = m_data->Path().string();
        environment.signingCertificatesFile = TestPki::Get() / "ca.pem";
        environment.uiComm = [ui = m_ui] { return ui; };
        environment.sleep = [this](std::chrono::milliseconds d) {
            std::lock_guard lock(m_sleepMutex);
            m_sleeps.push_back(d.count());
        };
        environment.isProgressAppRunning = [] { return true; };
        return environment;
    }

    // A signed image in the downloads directory; its digest is announced unless told otherwise.
    std::string MakeImage(const ArchiveEntries& entries = GoodEntries(), const std::string& signer = "signer",
                          bool announce = true) {
        const std::string image = *m_downloads / "download.tar";
        MakeArchive(entries, image);
        if (!signer.empty()) TestPki::Get().Sign(image, signer, image + ".sig");
        // Downloaded by a user, not by the service.
        (void)!::chown(image.c_str(), kDownloaderUid, kDownloaderUid);
        (void)!::chown((image + ".sig").c_str(), kDownloaderUid, kDownloaderUid);
        if (announce) m_config->SetConfig("latestVeyraSha256", Sha256Of(image));
        return image;
    }

    std::string DataFile(const std::string& name) const { return *m_data / name; }
    std::string ResultFile() const { return DataFile("updater-results.txt"); }
    std::vector<long> Sleeps() {
        std::lock_guard lock(m_sleepMutex);
        return m_sleeps;
    }

    std::unique_ptr<TempDir> m_data;
    std::unique_ptr<TempDir> m_downloads;
    std::shared_ptr<MemoryConfig> m_config;
    std::shared_ptr<RecordingUIComm> m_ui;
    std::mutex m_sleepMutex;
    std::vector<long> m_sleeps;
};

}  // namespace veyra::test
