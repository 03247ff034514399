// The configuration store as the launcher's settings printout shows it.
#include <cstdarg>
#include <cstdio>

#include "config/ConfigStore.h"

namespace veyra::config {

namespace {

// The format attribute makes the compiler check the arguments from the third parameter on against
// the format in the second.
void AppendLine(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 512-byte stack buffer, and vsnprintf cuts anything past 511 characters, the
// closing newline included, so a line must stay shorter than that.
void AppendLine(std::string& text, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    text += line;
}

const char* BoolText(bool value) { return value ? "true" : "false"; }
const char* StickyMark(bool sticky) { return sticky ? " (sticky)" : ""; }

}  // namespace

void ConfigStoreReader::DumpText(std::string& text) const {
    text.clear();
    AppendLine(text, "version: %d\n", static_cast<int>(GetVersion()));
    const uint32_t customerId = GetCustomerID();
    // Both 0 and 0xFFFFFFFF stand for no customer here, and the line is then left out rather than
    // printed with a placeholder.
    if (customerId != 0 && customerId != kNoCustomerId) AppendLine(text, "customer id(CS): %u\n", customerId);
    // The mark follows the name directly, so a sticky true value prints as "fail open (sticky):
    // true" and an ordinary one as "fail open: true".
    AppendLine(text, "fail open%s: %s\n", StickyMark(IsFailOpenSticky()), BoolText(GetFailOpen()));
    AppendLine(text, "tamper protection: %s\n", GetTamperProtectionText().c_str());
    AppendLine(text, "multiple concurrent users: %s\n", BoolText(GetMultipleConcurrentUsers()));
    AppendLine(text, "allow user disable: %s\n", BoolText(GetAllowUserDisable()));
    AppendLine(text, "ignore proxy settings%s: %s\n", StickyMark(IsIgnoreProxySettingsSticky()),
               BoolText(GetIgnoreProxySettings()));
    AppendLine(text, "allow quic%s: %s\n", StickyMark(IsAllowAllQUICTrafficSticky()),
               BoolText(GetAllowAllQUICTraffic()));
    AppendLine(text, "block ipv6%s: %s\n", StickyMark(IsBlockIPv6Sticky()), BoolText(GetBlockIPv6()));
    AppendLine(text, "intercept mode: %s\n", BoolText(GetInterceptMode()));
    AppendLine(text, "skip L2 frame hooks: %s\n", BoolText(GetSkipL2FrameHooks()));
    // Joined as strings, so the length of the ID is not bound by AppendLine's buffer.
    text += "machine id: " + GetMachineID() + "\n";
    AppendLine(text, "installation type: %u\n", static_cast<unsigned>(GetInstallationType()));
}

}  // namespace veyra::config
