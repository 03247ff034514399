#pragma once
// Whether a process's executable is exempt from the tunnel by the policy's "bypassExecutables".
// Results of the code-signer and SHA-256 checks are cached per path and file identity (device,
// inode, size, change and modification time), and computed without holding the policy lock, so that
// flow decisions never wait for a large file to be hashed.

#include <boost/system/error_code.hpp>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "veyra_us/bypass-component/BypassLists.h"

namespace veyra {

class ExecutableBypassChecker {
public:
    using SignerCheck = std::function<bool(const std::string& path, const std::string& signer)>;
    using HashFunction = std::function<boost::system::error_code(const std::string& path, std::string& digest)>;

    // The code-signature and file-hash services of the agent.
    ExecutableBypassChecker();
    ExecutableBypassChecker(SignerCheck signerCheck, HashFunction hash);

    // Replaces the policy's entries (entries without a path are skipped); the verdict cache stays.
    void ProcessAppBypassList(const std::vector<ExecutableBypass>& entries);

    // True when the process with this executable is to bypass the tunnel.
    bool ShouldAppBeBypassed(const std::string& path);

private:
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec changeTime{};
        timespec modifyTime{};
        bool operator==(const FileIdentity& other) const;
    };
    struct CacheEntry {
        FileIdentity identity;
        std::map<std::string, bool> signerMatched;  // by signer name
        std::optional<std::string> sha256;          // lower-case hexadecimal
    };

    bool CheckExecutableEntry(const std::string& path, const ExecutableBypass& entry);
    // A path-only entry: the file and every folder above it must belong to root and must not be
    // writable by others (a sticky folder such as /tmp keeps others from replacing the file).
    static bool IsProtectedPath(const std::string& path);
    static std::string NormalizedKey(const std::string& path);

    SignerCheck m_signerCheck;
    HashFunction m_hash;

    std::shared_mutex m_executablesMutex;
    std::unordered_multimap<std::string, ExecutableBypass> m_executables;  // by normalised path
    std::vector<ExecutableBypass> m_wildcardExecutables;

    std::mutex m_cacheMutex;
    std::map<std::string, CacheEntry> m_executableCheckCache;  // by the path text as asked
};

}  // namespace veyra
