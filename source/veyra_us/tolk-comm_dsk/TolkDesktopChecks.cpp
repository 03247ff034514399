/*
 * Supplies two machine checks for the lookup code: a scan of a hosts file for entries naming a
 * given host, and a test for the intercept root certificate. The scan appends to the caller's
 * vector and returns only the number it added. The certificate test searches by a thumbprint fixed
 * when the program is built. The two share no state.
 */
#include "veyra_us/tolk-comm_dsk/TolkDesktopChecks.h"

#include <boost/algorithm/string/find.hpp>
#include <filesystem>
#include <fstream>

#include "logging/TraceLog.h"
#include "util/codesign_us/CodeSigningChecks.h"
#include "veyra_us/tolk-comm/TolkDiagnostics.h"

#ifndef VEYRA_INTERCEPT_CERT_THUMBPRINT
#define VEYRA_INTERCEPT_CERT_THUMBPRINT "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
#endif

namespace veyra {

namespace {
constexpr size_t kExaminedLineLength = 4095;
}

uint32_t GetMatchingLinesInHostsFile_dsk(const std::string& path, const std::string& pattern,
                                         std::vector<HostsFileMatch>& matches) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return 0;
    std::ifstream in(path);
    if (!in) {
        TOLK_DIAG("Unable to open host file: %s", path.c_str());
        VEYRA_TRACE(logging::eLogWarning, "Unable to open host file: %s, error = %d", path.c_str(),
                    static_cast<int>(in.rdstate()));
        return 0;
    }
    uint32_t count = 0;
    int32_t number = 0;
    std::string line;
    // Lines of any length are read whole (a long line no longer ends the scan); the first 4095
    // characters of each are examined.
    while (std::getline(in, line)) {
        ++number;
        const std::string examined = line.substr(0, kExaminedLineLength);
        // An empty pattern matches no line, so the result is 0 although the file is still read to
        // its end.
        if (pattern.empty()) continue;
        const auto found = boost::algorithm::ifind_first(examined, pattern);
        if (found.empty()) continue;
        const auto hash = examined.find('#');
        const auto at = static_cast<size_t>(found.begin() - examined.begin());
        if (hash != std::string::npos && at > hash) continue;
        matches.push_back({number, examined});
        ++count;
    }
    return count;
}

const std::string& GetInterceptCertThumbprint() {
    static const std::string thumbprint = VEYRA_INTERCEPT_CERT_THUMBPRINT;
    return thumbprint;
}

bool IsInterceptCertPresent_dsk() {
    const bool present = util::crypto::CheckCertExists_dsk(GetInterceptCertThumbprint());
    if (!present) TOLK_DIAG("Veyr SSL intercept certificate was NOT found");
    return present;
}

}  // namespace veyra
