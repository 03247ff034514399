// The lookup caches in the data directory: connect list ("crcl.lic"), disable reasons ("dr.lic")
// and the last answer ("cr.lic"), all obfuscated.
#include <filesystem>

#include "logging/TraceLog.h"
#include "util/obfuscation_us/Obfuscation.h"
#include "veyra_us/tolk-comm/TolkComm.h"
#include "veyra_us/tolk-comm/TolkDiagnostics.h"
#include "veyra_us/tolk-comm/TolkResponseFormat.h"

namespace veyra {

namespace {
// A cache is read up to its real size, so that a long connect list survives a restart; files
// larger than this are not the agent's.
constexpr uintmax_t kMaxCacheFileSize = 1024 * 1024;
}  // namespace

void TolkComm::WriteTolkStuffToFile(const std::string& text, const std::string& name) {
    const std::string path = CachePath(name);
    if (const auto ec = util::crypto::WriteObfuscatedTextToFile(path, text))
        VEYRA_TRACE(logging::eLogError, "Error: Unable to write Tolk to file %s; failed with error code %d - %s",
                    path.c_str(), ec.value(), ec.message().c_str());
}

// Success means that text is not empty, so callers need no test of their own. A size that can't be
// read is treated like one over the limit and gives EFBIG, a decoding error is passed on, and an
// empty content gives EBADMSG.
boost::system::error_code TolkComm::ReadJsonStrFromObfuscatedFile(const std::string& path, std::string& text) {
    std::error_code sizeError;
    // The size is asked for first, so that an oversized file is not loaded into memory. The
    // overload with an error code reports a failure without throwing.
    const auto size = std::filesystem::file_size(path, sizeError);
    if (sizeError || size > kMaxCacheFileSize) {
        VEYRA_TRACE(logging::eLogWarning, "File is too large, won't attempt to read");
        return boost::system::error_code(EFBIG, boost::system::generic_category());
    }
    if (const auto ec = util::crypto::ReadObfuscatedFileContents(path, text)) {
        VEYRA_TRACE(logging::eLogError, "Error: Unable to unobfuscate file %s; failed with error code %d - %s",
                    path.c_str(), ec.value(), ec.message().c_str());
        return ec;
    }
    if (text.empty()) {
        VEYRA_TRACE(logging::eLogError, "Error: empty JSON string");
        return boost::system::error_code(EBADMSG, boost::system::generic_category());
    }
    return {};
}

// Runs inside ProcessAnswer, after the empty list was stored. True means that the coordinator has
// been given a usable list.
bool TolkComm::TryToUseConnectListCache() {
    if (!m_env.config) return false;
    std::vector<config::DatapodConnectionListItem> previous;
    m_env.config->GetPreviousDPConnectList(previous);
    if (!previous.empty()) {
        TOLK_DIAG("Tolk: using the connect list cached in memory");
        // Passing false has the list written to crcl.lic again, so the list from memory is also
        // there after a restart.
        ProcessConnectList(previous, false);
        SetTolkState(2, "Using connections from cache");
        return true;
    }
    const std::string path = CachePath("crcl.lic");
    boost::system::error_code ec;
    std::vector<config::DatapodConnectionListItem> list;
    std::error_code fsError;
    // False for a missing file, for a directory and for a failed query alike; all of them become
    // ENOENT. From here on ec gathers the failure of whichever step went wrong, so one exit below
    // can report it.
    if (!std::filesystem::is_regular_file(path, fsError)) {
        VEYRA_TRACE(logging::eLogError, "Error: Could not locate file %s for reading", path.c_str());
        ec = boost::system::error_code(ENOENT, boost::system::generic_category());
    } else {
        std::string text;
        ec = ReadJsonStrFromObfuscatedFile(path, text);
        if (ec) {
            VEYRA_TRACE(logging::eLogError,
                        "Error: Unable to read JSON from obfuscated file %s; failed with error code %d - %s",
                        path.c_str(), ec.value(), ec.message().c_str());
        } else {
            // The JSON helpers report bad input by throwing; the catch turns that into EINVAL so
            // that it takes the same exit as the other failures.
            try {
                GetConnectListFromJsonVector(util::json::ConnectListFromString(text), list);
            } catch (const std::exception& e) {
                VEYRA_TRACE(logging::eLogWarning,
                            "Unable to parse the connect list JSON string %s; failed with error(%d): %s:", text.c_str(),
                            EINVAL, e.what());
                ec = boost::system::error_code(EINVAL, boost::system::generic_category());
            }
        }
    }
    if (ec) {
        VEYRA_TRACE(logging::eLogError,
                    "Error: Could not read datapod connection list from on-disk cache. Error code %d - %s", ec.value(),
                    ec.message().c_str());
        TOLK_DIAG("Tolk: No CL cache found");
        return false;
    }
    // True marks the list as coming from the file, so it is not written straight back.
    ProcessConnectList(list, true);
    std::vector<config::DatapodConnectionListItem> current;
    m_env.config->GetDPConnectList(current);
    // A file can parse well and still hold no entries. That counts as failure, and the caller then
    // sets the result for a missing connect list.
    if (current.empty()) {
        TOLK_DIAG("Tolk: CL cache found, but was empty");
        return false;
    }
    SetTolkState(2, "Using connections from cache");
    TOLK_DIAG("Tolk: Using CL from file cache");
    return true;
}

// Every failure here is logged and ends the attempt, leaving the reasons already in the
// configuration as they are.
void TolkComm::TryToUseDRListCache() {
    const std::string path = CachePath("dr.lic");
    std::error_code fsError;
    if (!std::filesystem::is_regular_file(path, fsError)) {
        VEYRA_TRACE(logging::eLogError, "Error: Could not locate file %s for reading", path.c_str());
        return;
    }
    std::string text;
    if (const auto ec = ReadJsonStrFromObfuscatedFile(path, text)) {
        VEYRA_TRACE(logging::eLogError,
                    "Error: Unable to read JSON from obfuscated file %s; failed with error code %d - %s", path.c_str(),
                    ec.value(), ec.message().c_str());
        return;
    }
    std::vector<std::string> reasons;
    try {
        reasons = util::json::StringVectorFromString(text);
    } catch (const std::exception& e) {
        VEYRA_TRACE(logging::eLogWarning,
                    "Unable to parse the connect list JSON string %s; failed with error(%d): %s:", text.c_str(), EINVAL,
                    e.what());
        return;
    }
    // An empty cached list is ignored, so it can't wipe out reasons set earlier.
    if (!reasons.empty() && m_env.config) {
        VEYRA_TRACE(logging::eLogInfo, "Reading Disable Reasons from file");
        m_env.config->SetDisableReasonsList(reasons);
    }
}

}  // namespace veyra
