/*
 * Matches an executable's path against the policy entries, then checks the file itself before
 * letting it skip the tunnel. Loading a policy sorts its entries into an exact-path multimap and a
 * wildcard list; a query copies the matching ones out and tries them in turn until one passes.
 * Entries that name a signer or hash go through a verdict cache tied to the file's identity, while
 * path-only entries depend on who can write to the file and its folders. The entry tables and the
 * cache have a mutex each, and the two are not held together.
 */
#include "veyra_us/bypass-component/ExecutableBypassChecker.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/codesign_us/CodeSigningChecks.h"
#include "util/crypto_us/Hashing.h"
#include "util/wildcard_us/FileWildcard.h"

namespace veyra {

namespace {

// Nanoseconds count too: a file rewritten within the same second still gets a different identity.
bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool ExecutableBypassChecker::FileIdentity::operator==(const FileIdentity& other) const {
    // The change time is compared as well as the modification time because a program can set the
    // latter back with utimensat, whereas the kernel moves the former on by itself.
    return device == other.device && inode == other.inode && size == other.size &&
           SameTime(changeTime, other.changeTime) && SameTime(modifyTime, other.modifyTime);
}

ExecutableBypassChecker::ExecutableBypassChecker()
    : ExecutableBypassChecker(
          [](const std::string& path, const std::string& signer) {
              return util::crypto::VerifySignerName_dsk(path, signer);
          },
          [](const std::string& path, std::string& digest) { return util::crypto::GetSHA256ForFile(path, digest); }) {}

ExecutableBypassChecker::ExecutableBypassChecker(SignerCheck signerCheck, HashFunction hash)
    : m_signerCheck(std::move(signerCheck)), m_hash(std::move(hash)) {}

namespace {

// Whether the path is its own lexically normal form already (as the kernel's executable paths
// are): absolute, no empty, "." or ".." component, no trailing separator.
bool IsNormalAbsolute(const std::string& path) {
    // The length test refuses "" and "/", so the loop below starts on at least one character after
    // the leading slash.
    if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
    // Walks the components. For "/usr/bin" (size 8) begin goes 1, 5, 9: the last find returns
    // npos, min turns that into 8, and begin = 9 ends the loop. For "/a/../b" the second pass sees
    // ".." and refuses.
    for (std::size_t begin = 1; begin <= path.size();) {
        const std::size_t end = std::min(path.find('/', begin), path.size());
        const std::size_t length = end - begin;
        if (length == 0 || (length == 1 && path[begin] == '.') ||
            (length == 2 && path[begin] == '.' && path[begin + 1] == '.'))
            return false;
        begin = end + 1;
    }
    return true;
}

}  // namespace

std::string ExecutableBypassChecker::NormalizedKey(const std::string& path) {
    // A path already in normal form is its own key, which spares building a filesystem path.
    // Otherwise the work is purely textual: "/opt//x/../app" becomes "/opt/app", and symbolic
    // links are not resolved.
    if (IsNormalAbsolute(path)) return path;
    return std::filesystem::path(path).lexically_normal().string();
}

void ExecutableBypassChecker::ProcessAppBypassList(const std::vector<ExecutableBypass>& entries) {
    // Held exclusively over both the clearing and the refilling, so that a query sees either the
    // old policy or the new one. Clearing also drops the exact entries that ShouldAppBeBypassed
    // added for wildcard matches.
    std::unique_lock lock(m_executablesMutex);
    m_executables.clear();
    m_wildcardExecutables.clear();
    for (const ExecutableBypass& entry : entries) {
        if (entry.executablePath.empty()) continue;
        if (entry.executablePath.find('*') != std::string::npos) {
            m_wildcardExecutables.push_back(entry);
        } else {
            // A multimap, because one path may be listed several times, for instance with two
            // different signers; one passing entry is enough.
            m_executables.emplace(NormalizedKey(entry.executablePath), entry);
        }
    }
}

bool ExecutableBypassChecker::ShouldAppBeBypassed(const std::string& path) {
    // The entries are copied under the lock; the file checks run without it.
    std::vector<ExecutableBypass> candidates;
    bool wildcard = false;
    {
        std::shared_lock lock(m_executablesMutex);
        auto [begin, end] = m_executables.equal_range(NormalizedKey(path));
        for (auto it = begin; it != end; ++it) candidates.push_back(it->second);
        // Patterns are tried only when the path has no exact entry. An exact entry that fails its
        // check is therefore not made up for by a matching pattern.
        if (candidates.empty()) {
            wildcard = true;
            for (const ExecutableBypass& entry : m_wildcardExecutables) {
                if (util::FileWildcardMatch(entry.executablePath, path)) candidates.push_back(entry);
            }
        }
    }
    if (wildcard) VEYRA_TRACE(logging::eLogInfo, "Could not find %s in bypass list", path.c_str());
    for (const ExecutableBypass& entry : candidates) {
        if (!CheckExecutableEntry(path, entry)) continue;
        // Remembers the matching entry under the concrete path so that the next query finds it
        // without scanning the patterns. Only the entry is kept, not the verdict: the file is
        // checked again each time.
        if (wildcard) {
            ExecutableBypass promoted = entry;
            std::unique_lock lock(m_executablesMutex);
            m_executables.emplace(NormalizedKey(path), std::move(promoted));
        }
        return true;
    }
    return false;
}

bool ExecutableBypassChecker::IsProtectedPath(const std::string& path) {
    std::error_code error;
    std::filesystem::path current = std::filesystem::absolute(std::filesystem::path(path), error).lexically_normal();
    if (error) return false;
    bool file = true;
    for (;;) {
        struct stat status {};
        // lstat judges a symbolic link itself, not its target. A link in place of the file fails
        // the regular-file test below, and a linked folder is refused because Linux reports mode
        // 0777 for links.
        if (::lstat(current.c_str(), &status) != 0) return false;
        const bool rootOwned = status.st_uid == 0;
        const bool othersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // Only a folder can be excused by the sticky bit. A root-owned /tmp with mode 1777 passes,
        // a folder with mode 0775 does not, and neither does a group-writable file.
        const bool sticky = !file && S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
        if (!rootOwned || (othersMayWrite && !sticky)) return false;
        if (file && !S_ISREG(status.st_mode)) return false;
        file = false;
        // Compared after the tests above, so the root folder is itself examined before the walk
        // succeeds.
        if (current == current.root_path()) return true;
        current = current.parent_path();
    }
}

bool ExecutableBypassChecker::CheckExecutableEntry(const std::string& path, const ExecutableBypass& entry) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        VEYRA_TRACE(logging::eLogWarning, "No bypass, file does not exist: %s", path.c_str());
        return false;
    }
    // With neither signer nor hash the path is all there is to go by. This result is not cached,
    // since a folder's permissions can change without touching the file's identity.
    if (!entry.codeSigner && !entry.sha256) {
        if (IsProtectedPath(path)) return true;
        VEYRA_TRACE(logging::eLogWarning, "No bypass, file or folder is not protected from other users: %s",
                    path.c_str());
        return false;
    }
    // Taken before the checks, so that it can be compared with the file's state once they are
    // done.
    const FileIdentity identity{status.st_dev, status.st_ino, status.st_size, status.st_ctim, status.st_mtim};

    // Empty means not known yet; a stored false is a remembered mismatch and is not computed
    // again.
    std::optional<bool> signerMatched;
    std::optional<std::string> sha256;
    {
        std::lock_guard lock(m_cacheMutex);
        auto found = m_executableCheckCache.find(path);
        if (found != m_executableCheckCache.end() && found->second.identity == identity) {
            if (entry.codeSigner) {
                auto signer = found->second.signerMatched.find(*entry.codeSigner);
                if (signer != found->second.signerMatched.end()) signerMatched = signer->second;
            }
            sha256 = found->second.sha256;
        }
    }
    // What the cache does not hold yet is computed without any lock held.
    bool computed = false;
    if (entry.codeSigner && !signerMatched) {
        signerMatched = m_signerCheck(path, *entry.codeSigner);
        computed = true;
    }
    if (entry.sha256 && !sha256) {
        std::string digest;
        const boost::system::error_code error = m_hash(path, digest);
        if (error) {
            VEYRA_TRACE(logging::eLogError, "GetSHA256ForFile failed with:(%d)%s", error.value(),
                        error.message().c_str());
            // Leaves before anything is stored, so a signer result computed in this call is
            // dropped too and the next query tries both again.
            return false;
        }
        sha256 = std::move(digest);
        computed = true;
    }
    if (computed) {
        // Stored only when the file is still the one that was checked.
        struct stat after {};
        if (::stat(path.c_str(), &after) == 0 &&
            FileIdentity{after.st_dev, after.st_ino, after.st_size, after.st_ctim, after.st_mtim} == identity) {
            std::lock_guard lock(m_cacheMutex);
            CacheEntry& cached = m_executableCheckCache[path];
            // A newly created entry has a zeroed identity and is filled in here, as is one left
            // from an earlier state of the file. When the identity agrees, verdicts for other
            // signers are kept.
            if (!(cached.identity == identity)) cached = CacheEntry{identity, {}, std::nullopt};
            if (entry.codeSigner) cached.signerMatched[*entry.codeSigner] = *signerMatched;
            if (sha256) cached.sha256 = sha256;
        }
    }
    // An entry naming both a signer and a hash needs both to match. The dereference relies on the
    // steps above having filled the value whenever the entry names a signer.
    if (entry.codeSigner && !*signerMatched) {
        VEYRA_TRACE(logging::eLogInfo, "CodeSigner %s did not match for %s", entry.codeSigner->c_str(), path.c_str());
        return false;
    }
    if (entry.sha256 && !ascii::EqualsNoCase(*entry.sha256, *sha256)) {
        VEYRA_TRACE(logging::eLogInfo, "Sha256 %s did not match for %s", entry.sha256->c_str(), path.c_str());
        return false;
    }
    return true;
}

}  // namespace veyra
