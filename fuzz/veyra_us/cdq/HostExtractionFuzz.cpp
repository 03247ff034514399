// Feeds arbitrary first segments to the ClientHello grammar and the HTTP request scan.
#include <cstddef>
#include <cstdint>
#include <string>

#include "veyra_us/cdq/HostExtraction.h"
#include "veyra_us/cdq/SNIGrammar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    veyra::cdq::RequestedHost out;
    veyra::cdq::ExtractRequestedHost(1, data, size, out);
    // A found host only ever holds host-name characters.
    if (!out.host.empty() && !veyra::cdq::IsValidHostName(out.host)) __builtin_trap();
    if (!out.tls && !veyra::cdq::IsValidRequestPath(out.path)) __builtin_trap();
    std::string name;
    veyra::SNIGrammar grammar;
    if (grammar.Parse(data, size, name) != out.tls) __builtin_trap();
    return 0;
}
