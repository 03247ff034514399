// libFuzzer target: the lookup caches in the data directory as the agent reads them back at start
// ("crcl.lic" connect list, "dr.lic" disable reasons). The first byte picks what the rest is: even,
// the file's bytes as found on disk (a damaged or foreign file through the decryption); odd, the
// text of a file the agent wrote itself (encrypted here under this machine's key, so the text
// reaches the connect-list and reason parsers after the decryption).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/obfuscation_us/Obfuscation.h"
#include "veyra_us/tolk-comm/TolkResponseFormat.h"

namespace {

// One file per fuzzing process, named as the agent names the cache.
const std::string& CachePath() {
    static const std::string path = [] {
        const auto directory =
            std::filesystem::temp_directory_path() / ("lookup-cache-fuzz." + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        static const std::filesystem::path removed = directory;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removed, ignored);
        });
        return (directory / "crcl.lic").string();
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool agentWritten = data[0] & 1;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string& path = CachePath();
    if (agentWritten) {
        if (veyra::util::crypto::WriteObfuscatedTextToFile(path, bytes)) return 0;
    } else {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string text;
    if (veyra::util::crypto::ReadObfuscatedFileContents(path, text) || text.empty()) return 0;
    try {
        std::vector<veyra::config::DatapodConnectionListItem> list;
        veyra::GetConnectListFromJsonVector(veyra::util::json::ConnectListFromString(text), list);
        std::string written;
        (void)veyra::util::json::ToString(veyra::ToConnectListEntries(list), false, written);
    } catch (const std::exception&) {
    }
    try {
        (void)veyra::util::json::StringVectorFromString(text);
    } catch (const std::exception&) {
    }
    return 0;
}
