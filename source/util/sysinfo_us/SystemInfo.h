#pragma once
// Questions about the machine and the running process: platform, operating system, computer name,
// hardware UUID and its hash, build architecture, workgroup, executable paths, user ids, the data
// directory and a few text conversions. Values that cannot change while the process runs (machine
// UUID, system version, own executable path) are read once and cached.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace veyra::util {

// Platform codes as other components compare them; this system reports ePlatformMacOS.
inline constexpr int ePlatformWindows = 0;
inline constexpr int ePlatformMacOS = 1;

enum ProcessorArchitecture : int {
    eArchX86_64 = 0,
    eArchArm64 = 1,
    eArchI386 = 2,
    eArchUnknown = 3,
};

// "x86_64", "arm64", "i386", "unknown"; the empty text for any other value.
const char* ProcessorArchitectureName(ProcessorArchitecture architecture) noexcept;
std::ostream& operator<<(std::ostream& out, ProcessorArchitecture architecture);
// The architecture this program was built for.
ProcessorArchitecture GetBuildArchitecture() noexcept;

// The codes the cloud reads (the platform code, "&os=", the client authentication's os-info and
// the client context): the service knows no Linux value, so they keep the values it knows.
int GetPlatform() noexcept;
boost::system::error_code GetOSName(std::string& name);
// major.minor.patch of the running system, read once per process; "0.0.0" when unknown.
boost::system::error_code GetOSVersion(std::string& version);
// The system as people read it (the diagnostic log): its own name and version from os-release,
// "Linux" and "" when it names none.
void GetOSDisplayNameAndVersion(std::string& name, std::string& version);
// The computer's name, or "unknown" when it has none.
boost::system::error_code GetComputerName(std::string& name);
boost::system::error_code GetProcessorArchitectureName(std::string& name);
// Sets "/etc/hosts" and returns the same text.
std::string& GetHostsFilePath(std::string& path);

// The machine's hardware UUID text, read once per process. While none can be read the result is
// empty and nothing is cached, so a later call reads again.
const std::string& GetMachineUUID();
// 64-bit hash of the machine UUID text, equal bit for bit to Boost 1.86's boost::hash of the
// text (the configuration store compares it with the value kept from earlier starts).
std::size_t GetMachineIdHash();
// That hash of any text: the byte-range hash with seed 0.
std::uint64_t HashStringBytes(std::string_view text) noexcept;

// True with the uid when the user exists and its login shell is not a false shell.
[[nodiscard]] bool GetUIDForUserName_osx(const std::string& userName, uint32_t& uid);
// True when the workgroup setting could be read; workgroup is set only when one is configured.
bool GetMachineDomain_osx(std::string& workgroup);

int32_t GetCurrentPID() noexcept;
// 0 with the executable's canonical file name and directory; otherwise a non-zero failure value
// (an errno value, or 22 for an empty or unresolvable path) and nothing set.
[[nodiscard]] int GetFullNameForPID(int32_t pid, std::string& fileName, std::string& directory);
// The canonical executable path of the process; path unchanged on failure.
[[nodiscard]] boost::system::error_code GetFullPathForPID(int32_t pid, std::string& path);
// This program's own executable path, cached after the first call.
[[nodiscard]] boost::system::error_code GetPathForCurrentPID_dsk(std::string& path);

// Lower-cased with Unicode simple case mapping; the empty text for input that is not UTF-8.
std::string ToLowerCase(const std::string& text);
// A new random (version 4) UUID in lower-case canonical form.
std::string GenerateUUID();
// Decodes UTF-8; throws utfcpp's exceptions for invalid or truncated input.
std::wstring Utf8ToWString(const std::string& text);

// The agent's data directory ("/Library/Application Support/Orvalle Veyr Agent" under the root
// prefix); throws std::runtime_error "Error retrieving Application Support directory" when it
// cannot be determined. Neither created nor tested here.
std::string GetApplicationDataDirectory();

}  // namespace veyra::util
