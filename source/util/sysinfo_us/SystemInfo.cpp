/*
 * Answers questions about the system and converts text. Machine facts come through GetMachineInfo,
 * while other answers are fixed or chosen at build time; only the system version passes through
 * the mutex-guarded caches here. The functions that return an error code always report success and
 * express an unknown value in the text itself, whereas a missing data directory throws and an
 * unreadable workgroup gives false.
 */
#include "util/sysinfo_us/SystemInfo.h"

#include <locale.h>
#include <unistd.h>
#include <utf8.h>
#include <wctype.h>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <clocale>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "logging/TraceLog.h"
#include "machine/MachineInfo.h"
#include "paths/PathResolver.h"
#include "util/sysinfo_us/SystemInfoCaches.h"

namespace veyra::util {

const char* ProcessorArchitectureName(ProcessorArchitecture architecture) noexcept {
    switch (architecture) {
        case eArchX86_64:
            return "x86_64";
        case eArchArm64:
            return "arm64";
        case eArchI386:
            return "i386";
        case eArchUnknown:
            return "unknown";
    }
    return "";
}

std::ostream& operator<<(std::ostream& out, ProcessorArchitecture architecture) {
    return out << ProcessorArchitectureName(architecture);
}

// The preprocessor picks the answer, so an x86_64 build reports x86_64 even when a translator runs
// it on another processor.
ProcessorArchitecture GetBuildArchitecture() noexcept {
#if defined(__x86_64__)
    return eArchX86_64;
#elif defined(__aarch64__)
    return eArchArm64;
#elif defined(__i386__)
    return eArchI386;
#else
    return eArchUnknown;
#endif
}

int GetPlatform() noexcept { return ePlatformMacOS; }

boost::system::error_code GetOSName(std::string& name) {
    name = "macOS";
    return {};
}

boost::system::error_code GetOSVersion(std::string& version) {
    SystemInfoCaches& caches = GetSystemInfoCaches();
    std::lock_guard lock(caches.osVersionMutex);
    // An empty string marks "not read yet". The fallback text for an unknown version is not empty,
    // so it is cached too and the source is not asked again.
    if (caches.osVersion.empty()) {
        const auto os = platform::GetMachineInfo()->OperatingSystemVersion().value_or(platform::OsVersion{});
        // Large enough for any values: three ints of at most 11 characters, two dots and the
        // terminator need 36 bytes.
        char text[64];
        std::snprintf(text, sizeof(text), "%d.%d.%d", os.major, os.minor, os.patch);
        caches.osVersion = text;
    }
    version = caches.osVersion;
    return {};
}

void GetOSDisplayNameAndVersion(std::string& name, std::string& version) {
    const auto description = platform::GetMachineInfo()->OperatingSystemDescription();
    // Name and version fall back separately: a description with an empty name gives "Linux" but
    // still supplies its own version.
    name = description && !description->name.empty() ? description->name : "Linux";
    version = description ? description->version : std::string();
}

boost::system::error_code GetComputerName(std::string& name) {
    std::string computerName = platform::GetMachineInfo()->ComputerName();
    if (computerName.empty()) {
        name = "unknown";
    } else if (utf8::is_valid(computerName.begin(), computerName.end())) {
        // Only valid UTF-8 reaches the caller. For an invalid name, text already in the argument
        // stays, and "unknown" is used only if it was empty.
        name = std::move(computerName);
    } else if (name.empty()) {
        name = "unknown";
    }
    return {};
}

boost::system::error_code GetProcessorArchitectureName(std::string& name) {
    name = ProcessorArchitectureName(GetBuildArchitecture());
    return {};
}

std::string& GetHostsFilePath(std::string& path) {
    path = "/etc/hosts";
    return path;
}

int32_t GetCurrentPID() noexcept { return static_cast<int32_t>(::getpid()); }

namespace {
// Unicode simple case mapping does not depend on the language; the C.UTF-8 locale gives it for
// every code point, whatever locale the process runs under.
locale_t UnicodeCtypeLocale() {
    // Created once, on first use, and kept for the life of the process. newlocale returns null
    // when the locale is unavailable; ToLowerCase then falls back to the process locale.
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}
}  // namespace

std::string ToLowerCase(const std::string& text) {
    // Checking the whole text first means the decoding below cannot throw halfway through.
    if (!utf8::is_valid(text.begin(), text.end())) return {};
    const locale_t locale = UnicodeCtypeLocale();
    std::string lower;
    // Only an estimate, as a mapping can change the byte length: U+023A takes two bytes, its lower
    // case U+2C65 three.
    lower.reserve(text.size());
    auto it = text.begin();
    while (it != text.end()) {
        // Works on code points, not bytes: C3 89 decodes to U+00C9, maps to U+00E9 and is appended
        // as C3 A9.
        const uint32_t cp = utf8::next(it, text.end());
        const wint_t mapped =
            locale ? ::towlower_l(static_cast<wint_t>(cp), locale) : ::towlower(static_cast<wint_t>(cp));
        utf8::append(static_cast<uint32_t>(mapped), std::back_inserter(lower));
    }
    return lower;
}

std::string GenerateUUID() {
    // A generator per call shares no state between threads, so no lock is needed.
    boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::wstring Utf8ToWString(const std::string& text) {
    std::wstring wide;
    auto it = text.begin();
    while (it != text.end()) wide.push_back(static_cast<wchar_t>(utf8::next(it, text.end())));
    return wide;
}

std::string GetApplicationDataDirectory() {
    std::string directory = platform::DataDirectory();
    if (directory.empty()) throw std::runtime_error("Error retrieving Application Support directory");
    return directory;
}

bool GetMachineDomain_osx(std::string& workgroup) {
    if (!platform::GetMachineInfo()->Workgroup(workgroup)) {
        VEYRA_TRACE(logging::eLogInfo, "SCDynamicStoreCreate failed");
        return false;
    }
    return true;
}

}  // namespace veyra::util
