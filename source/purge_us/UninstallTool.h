#pragma once
// The uninstall run of the tool once its rights and the uninstall token are settled: it asks the
// console user's status application to let go, stops the agent's service, removes every file the
// installation placed (listed in its installed-files list), the agent's TLS-interception root
// certificate, the data directory and the runtime directory, and reports each step.

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace veyra::purge {

class HelperChannel;

inline constexpr const char* kProductWord = "Orvalle Veyr Agent";
inline constexpr const char* kServiceUnit = "veyra-sysext.service";

// Exit codes of the tool.
enum ToolExit : int {
    eExitUninstalled = 0,
    eExitDataDirectory = 1,
    eExitNoConsoleUser = 2,
    eExitPipe = 3,
    eExitAgentRunning = 4,
    eExitServiceFiles = 6,
    eExitPrograms = 7,
    eExitNotRoot = 208,
    eExitNoRealRoot = 209,
    eExitArguments = -1,
};

// Where the installation put things, each under the root prefix already.
struct InstallLayout {
    std::string agentProgram;          // the service's program
    std::string statusProgram;         // the status application's program: its processes are the ones asked
    std::string installedFiles;        // the list of every installed file, one absolute path a line
    std::string installedFolders;      // the folders the installation made, deepest first (may be absent)
    std::string installedFilesPrefix;  // the root prefix to put in front of the lists' paths
    std::string dataDirectory;
    std::string runtimeDirectory;      // the service's sockets
    std::string certificateDirectory;  // where the system trust store takes local certificates
    std::string thumbprint;            // SHA-1 of the TLS-interception root (40 hex digits), may be empty
    bool systemTrustStore = true;      // refresh the trust store after a removal (not under a test root)
    bool systemd = false;              // the machine runs systemd
};

struct ToolTimings {
    std::chrono::milliseconds pause{1000};
    std::chrono::milliseconds answerLimit{60000};
    std::chrono::milliseconds stopLimit{90000};
    std::chrono::milliseconds commandLimit{120000};
};

// The installed-files list (and the installed-folders list): absolute paths, without empty lines,
// "..", or relative ones.
std::vector<std::string> ReadInstalledFiles(const std::string& listPath, std::string& error);

// Removes the item (a folder with what it holds only when `recursive`); true when it was removed
// or was not there (see the tool's log lines).
bool RemovePathIfPresent(const std::string& path, const char* label, bool recursive = true);

// Deletes the files of the directory that hold the certificate with the SHA-1 thumbprint; the
// number of files removed.
int RemoveCertificateFiles(const std::string& directory, const std::string& thumbprint);

// Runs the uninstall; `channel` may be unconnected. Returns the exit code.
int RunUninstall(const InstallLayout& layout, const ToolTimings& timings, HelperChannel& channel, std::FILE* out);

}  // namespace veyra::purge
