// The packet-capture and HAR writers, switched on and off while the agent runs.

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>

#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/har-utils_us/HarWriter.h"
#include "util/pcap_us/PcapWriter.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/orchestrator/OrchestratorLog.h"

namespace veyra {

using boost::system::error_code;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogWarning;

namespace {

// True when `inner` is `outer` or lies below it (both canonical).
bool IsWithin(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    // The walk goes by path components, not characters, so for outer "/data/veyra" the inner
    // "/data/veyra2" fails at the last component although its text begins the same. An empty outer
    // matches everything, because the loop then never runs.
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        // The end test comes first because an inner path shorter than the outer one has nothing
        // left to dereference; such a path is a parent and not inside.
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace

// Judges the folder and not the file, so the capture file need not exist yet. The checks form one
// chain in which the first failure sets the reason; a reason still null at the end means the path
// is allowed.
bool ComponentCoordinator::IsCapturePathAllowed(const std::string& path) const {
    namespace fs = std::filesystem;
    const char* reason = nullptr;
    const fs::path file = fs::path(path).lexically_normal();
    std::error_code ec;
    // A path ending in a slash, such as "/data/cap/", has no file name and is refused here.
    if (!file.is_absolute() || !file.has_filename() || file.filename() == "..") {
        reason = "not an absolute file path";
    } else {
        // Both folders are resolved through symbolic links, so the containment test compares real
        // locations. A missing folder sets the error code instead of throwing.
        const fs::path folder = fs::canonical(file.parent_path(), ec);
        std::error_code dataError;
        const fs::path dataDirectory = fs::canonical(m_environment.dataDirectory, dataError);
        struct stat folderStat {};
        // This has to come before IsWithin: a failed canonical gives an empty path, and an empty
        // data directory would contain every folder.
        if (ec || dataError) {
            reason = "its folder or the data directory does not exist";
        } else if (!IsWithin(folder, dataDirectory)) {
            reason = "outside the data directory";
        } else if (::lstat(folder.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode)) {
            reason = "its folder cannot be read";
        } else if (folderStat.st_uid != ::geteuid() || (folderStat.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            // Mode 0755 owned by the effective user passes; 0775 ends here because the group may
            // write.
            reason = "its folder is not owned by the agent or is writable by others";
        }
    }
    if (reason == nullptr) return true;
    VEYRA_TRACE(eLogError, "Refused capture file %s: %s", path.c_str(), reason);
    detail::DiagLog("Refused capture file %s: %s", path.c_str(), reason);
    return false;
}

// An unset path is no error: the method returns success and leaves the current writer alone. The
// new writer is built and tested before the lock is taken, so a failure also keeps the one already
// running.
error_code ComponentCoordinator::InitPCAPWriter() {
    const std::string path = GetSetting("pcapPath", std::string());
    if (path.empty()) {
        VEYRA_TRACE(eLogWarning, "pcapPath is not set");
        return {};
    }
    VEYRA_TRACE(eLogInfo, "Initializing PCAPWriter");
    if (!IsCapturePathAllowed(path)) return util::MakeErrorCode(util::eInvalidPath);
    std::shared_ptr<util::pcap::Writer> writer;
    try {
        writer = std::make_shared<util::pcap::Writer>(path);
    } catch (const std::exception& e) {
        // The exception goes no further; the writer stays null and the check below turns that into
        // eObjectNotCreated.
        VEYRA_TRACE(eLogError, "Exception: %s", e.what());
    }
    if (!writer || !writer->Good()) {
        VEYRA_TRACE(eLogError, "PCAPWriter creation failed");
        return util::MakeErrorCode(util::eObjectNotCreated);
    }
    // Declared outside the locked section so that the replaced writer is released when the method
    // returns, after the lock has been given up.
    std::shared_ptr<util::pcap::Writer> previous;
    AcquireExclusive();
    previous = std::move(m_pPCAPWriter);
    m_pPCAPWriter = writer;
    detail::DiagLog("Started In-Tunnel PCAP to %s", path.c_str());
    ReleaseExclusive();
    return {};
}

// Follows the same order as InitPCAPWriter with the setting "harPath": check the path, build the
// writer, and swap it in under the lock only when that worked.
error_code ComponentCoordinator::InitHARWriter() {
    const std::string path = GetSetting("harPath", std::string());
    if (path.empty()) {
        VEYRA_TRACE(eLogWarning, "harPath is not set");
        return {};
    }
    VEYRA_TRACE(eLogInfo, "Initializing HarWriter");
    if (!IsCapturePathAllowed(path)) return util::MakeErrorCode(util::eInvalidPath);
    std::shared_ptr<util::har::Writer> writer;
    try {
        writer = std::make_shared<util::har::Writer>(path);
    } catch (const std::exception& e) {
        VEYRA_TRACE(eLogError, "Exception: %s", e.what());
    }
    if (!writer) {
        VEYRA_TRACE(eLogError, "HARWriter creation failed");
        return util::MakeErrorCode(util::eObjectNotCreated);
    }
    // Holds the replaced writer until after ReleaseExclusive, so its destructor does not run under
    // the lock.
    std::shared_ptr<util::har::Writer> previous;
    AcquireExclusive();
    previous = std::move(m_pHARWriter);
    m_pHARWriter = writer;
    detail::DiagLog("Started Accelerated Mode HAR writer to %s", path.c_str());
    ReleaseExclusive();
    return {};
}

// True means that no writer is installed any more, also when there was none. False means the use
// count check refused; the writer and its setting then both stay, and a later call can try again.
bool ComponentCoordinator::TerminatePCAPWriter() {
    std::shared_ptr<util::pcap::Writer> kept;
    AcquireExclusive();
    if (!m_pPCAPWriter) {
        ReleaseExclusive();
        return true;
    }
    // The expected count of 1 is the member's own reference. The local pointer must still be empty
    // here, since a copy in it would raise the count to 2.
    if (!CheckForComponentUseCount(m_pPCAPWriter.use_count(), 1, m_refusalCounts[ePCAPWriterSlot], "m_pPCAPWriter")) {
        ReleaseExclusive();
        return false;
    }
    VEYRA_TRACE(eLogInfo, "Terminating PCAPWriter");
    kept = std::move(m_pPCAPWriter);
    detail::DiagLog("Stopped In-Tunnel PCAP to %s", kept->Path().c_str());
    // With the setting gone, a later InitPCAPWriter finds no path and starts nothing until one is
    // stored again.
    RemoveSetting("pcapPath");
    ReleaseExclusive();
    // Drops the reference only after the lock is released, so closing the writer does not hold up
    // other users of the components.
    kept.reset();
    return true;
}

// Works as TerminatePCAPWriter does, with its own refusal counter and the setting "harPath".
bool ComponentCoordinator::TerminateHARWriter() {
    std::shared_ptr<util::har::Writer> kept;
    AcquireExclusive();
    if (!m_pHARWriter) {
        ReleaseExclusive();
        return true;
    }
    if (!CheckForComponentUseCount(m_pHARWriter.use_count(), 1, m_refusalCounts[eHARWriterSlot], "m_pHARWriter")) {
        ReleaseExclusive();
        return false;
    }
    VEYRA_TRACE(eLogInfo, "Terminating HARWriter");
    // The pointer is moved out first, so from here on the path must be read through the local one;
    // the member is null.
    kept = std::move(m_pHARWriter);
    detail::DiagLog("Stopped Accelerated Mode HAR writer to %s", kept->Path().c_str());
    RemoveSetting("harPath");
    ReleaseExclusive();
    kept.reset();
    return true;
}

}  // namespace veyra
