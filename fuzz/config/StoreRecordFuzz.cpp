// Any bytes stored as the configuration store record (first byte: upgrade source), loaded and
// read through every reader: never crashes, and a record that loads is at the current version.
#include <boost/shared_array.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/ConfigStore.h"
#include "util/preferences_us/Preferences.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace veyra;
    static const bool inMemory = (util::Preferences::s_useInMemory = true);
    (void)inMemory;
    if (size < 1) return 0;
    const int upgradeSource = data[0] % 4;
    const uint32_t length = static_cast<uint32_t>(size - 1 > 4096 ? 4096 : size - 1);
    auto prefs = util::Preferences::Create(util::kVeyraAppKey);
    if (length == 0) {
        prefs->RemovePref(util::kVeyraAppKey, config::kConfigStoreKey);
    } else {
        boost::shared_array<uint8_t> bytes(new uint8_t[length]);
        std::memcpy(bytes.get(), data + 1, length);
        prefs->SetPref(util::kVeyraAppKey, config::kConfigStoreKey, bytes, length);
    }
    config::ConfigStore store(false, upgradeSource);
    if (!store.GetStatus() && store.GetVersion() != config::ConfigStoreReader::kCurrentVersion) std::abort();
    (void)store.GetCustomerID();
    (void)store.GetFailOpen();
    (void)store.IsBlockIPv6Sticky();
    (void)store.GetTamperProtectionText();
    if (store.GetMachineID().size() > 98 + 36) std::abort();
    if (store.GetEnrollmentToken().size() > 32) std::abort();
    (void)store.GetInstallationType();
    store.SetEnrollmentToken("token");
    return 0;
}
