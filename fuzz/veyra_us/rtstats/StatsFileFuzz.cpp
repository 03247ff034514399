// Opens an arbitrary file as the statistics database, as the component does at start: the file is
// upgraded, or reset and created anew; either way the component ends with a usable database at the
// current schema (or none when the stored version is negative), and every writer runs on it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "veyra_us/rtstats/DBRTStatsComponent.h"

namespace {

const std::filesystem::path& Directory() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "veyra-stats-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        static const std::filesystem::path removed = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removed, ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace R = veyra::RTStatsComponent;
    using namespace veyra::rtstats;
    const auto path = Directory() / "veyra.stats";
    veyra::util::RemoveDatabaseFiles(path);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    veyra::StatsComponentOptions options;
    options.path = path;
    options.busyTimeout = std::chrono::milliseconds(0);
    veyra::DBRTStatsComponent component(std::move(options));
    if (!component.IsDatabaseOpen()) __builtin_trap();  // nobody else holds the file
    const auto database = component.GetDatabase();
    if (database) {
        SQLite::Statement version(*database, "PRAGMA user_version");
        if (!version.executeStep() || version.getColumn(0).getInt() < veyra::util::kStatsSchemaVersion)
            __builtin_trap();
    }
    const auto now = std::chrono::system_clock::now();
    auto map = std::make_shared<TunnelRowMap>();
    auto lock = std::make_shared<std::shared_mutex>();
    TunConnectionStatsHandler connections(database, map, lock);
    connections(now, R::TunConnectionStats{7, "UDP", "192.0.2.1", "dc", "user", "", "10.0.0.2", "", "", "", 1194});
    connections(now, R::TunUsernameStats{7, "other"});
    connections(now, R::TunDisconnectionStats{7});
    EndpointTimingsStatsHandler timings(database);
    timings(now, R::DatapodInfoStats{"192.0.2.1", "dp", {}, {}, {}, {}});
    timings(now, R::DatapodTimingStats{1, {}, {}});
    DNSSnoopedHandler{database}(now, R::SnoopedDNSPair{"example.test", "192.0.2.9"});
    AppBypassCheckHandler{database}(now, R::AppBypassCheckInfo{"/bin/true"});
    PendingEventsHandler{database}(now, R::PendingEventInfo{"t", "f", "v", std::nullopt});
    component.PurgeOldRows();
    return 0;
}
