// Texts from the machine's PAC script and proxy settings: the PROXY entries of a script, the
// agent's own PAC URL recognised among the settings' URLs, host names in their ASCII form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "veyra_us/proxy-comm_dsk/PacFile.h"
#include "veyra_us/proxy-comm_dsk/ProxyCommImpl_dsk.h"
#include "veyra_us/proxy-info-collector_dsk/ProxyInfoCollector_dsk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& entry : veyra::ProxyInfoCollector_dsk::FindProxyEntries(text)) {
        // Each entry is "PROXY " and at least one character that ends no entry.
        if (entry.size() < 7 || entry.compare(0, 6, "PROXY ") != 0 ||
            entry.find_first_of("\";", 6) != std::string::npos || text.find(entry) == std::string::npos)
            std::abort();
    }
    if (veyra::IsLocalPacUrl(text) && text.compare(0, 7, "http://") != 0) std::abort();
    (void)veyra::proxycomm::AsciiHostName(text);
    return 0;
}
