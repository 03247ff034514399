#include <cstring>

#include "logging/TraceLog.h"
#include "machine/MachineInfo.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "util/sysinfo_us/SystemInfoCaches.h"

namespace veyra::util {

const std::string& GetMachineUUID() {
    static const std::string kNone;
    SystemInfoCaches& caches = GetSystemInfoCaches();
    std::lock_guard lock(caches.machineUuidMutex);
    if (caches.machineUuid.empty()) {
        std::string uuid = platform::GetMachineInfo()->PlatformUUID();
        if (uuid.size() > 127) uuid.resize(127);
        if (uuid.empty()) {
            VEYRA_TRACE(logging::eLogError, "Unable to read the machine's platform UUID");
            return kNone;
        }
        caches.machineUuid = std::move(uuid);
    }
    // Once filled the cache never changes again, so the reference stays valid and unchanged.
    return caches.machineUuid;
}

namespace {

// 64x64 -> 128-bit multiplication folded to 64 bits (low half XOR high half).
inline std::uint64_t Mulx(std::uint64_t x, std::uint64_t y) noexcept {
    const unsigned __int128 r = static_cast<unsigned __int128>(x) * y;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t Read64Le(const unsigned char* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

inline std::uint32_t Read32Le(const unsigned char* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// The byte-range hash that Boost 1.84 and later use for character ranges on 64-bit targets
// (boost::hash of std::string, seed 0). Debian's Boost 1.81 hashes strings differently, so the
// algorithm is carried here to keep the stored machine hash stable.
std::uint64_t HashStringBytes(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    const std::uint64_t seed = 0;
    constexpr std::uint64_t q = 0x9e3779b97f4a7c15ULL;
    constexpr std::uint64_t k = 0xdf442d22ce4859b9ULL;  // q * q

    std::uint64_t w = Mulx(seed + q, k);
    std::uint64_t h = w ^ n;

    while (n >= 8) {
        const std::uint64_t v1 = Read64Le(p);
        w += q;
        h ^= Mulx(v1 + w, k);
        p += 8;
        n -= 8;
    }

    std::uint64_t v1 = 0;
    if (n >= 4) {
        v1 = static_cast<std::uint64_t>(Read32Le(p + n - 4)) << ((n - 4) * 8) | Read32Le(p);
    } else if (n >= 1) {
        const std::size_t x1 = (n - 1) & 2;  // 1: 0, 2: 0, 3: 2
        const std::size_t x2 = n >> 1;       // 1: 0, 2: 1, 3: 1
        v1 = static_cast<std::uint64_t>(p[x1]) << (x1 * 8) | static_cast<std::uint64_t>(p[x2]) << (x2 * 8) |
             static_cast<std::uint64_t>(p[0]);
    }
    w += q;
    h ^= Mulx(v1 + w, k);
    return Mulx(h + w, k);
}

std::size_t GetMachineIdHash() {
    static_assert(sizeof(std::size_t) == 8, "the machine id hash is defined for 64-bit size_t");
    return static_cast<std::size_t>(HashStringBytes(GetMachineUUID()));
}

}  // namespace veyra::util
