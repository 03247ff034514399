#pragma once
// Checks of the machine made around a lookup: hosts-file entries that would redirect the lookup
// host, and whether the service's intercept root certificate is installed.

#include <cstdint>
#include <string>
#include <vector>

namespace veyra {

struct HostsFileMatch {
    int32_t lineNumber = 0;  // counted from 1 over every line read
    std::string line;        // without its line end
};

// Appends each live line of the file that names the pattern (letter case ignored; a mention after
// "#" does not count) and returns how many matched. A missing file gives 0 silently; one that
// cannot be opened gives 0 with a diagnostic line and a warning. Lines of any length are read;
// a long line is examined by its first 4095 characters.
uint32_t GetMatchingLinesInHostsFile_dsk(const std::string& path, const std::string& pattern,
                                         std::vector<HostsFileMatch>& matches);

// The thumbprint of the service's intercept root certificate (SHA-1 of its DER form, 20 bytes in
// lower-case hex pairs separated by blanks), a setting of the build.
const std::string& GetInterceptCertThumbprint();

// True when a certificate with that thumbprint is in the machine's certificate stores; otherwise
// the diagnostic line "Veyr SSL intercept certificate was NOT found".
bool IsInterceptCertPresent_dsk();

}  // namespace veyra
