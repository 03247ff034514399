// status_store_seed: a configuration store (under VEYRA_ROOT) as the cloud's policy leaves it for the
// desktop test: a customer id, tamper protection off, and users allowed to disable the agent.
//
//   VEYRA_ROOT=<dir> status_store_seed

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "config/ConfigCoordinator.h"
#include "config/ConfigStore.h"
#include "util/sysinfo_us/SystemInfo.h"

int main() {
    if (std::getenv("VEYRA_ROOT") == nullptr || *std::getenv("VEYRA_ROOT") == '\0') {
        std::fprintf(stderr, "usage: VEYRA_ROOT=<dir> status_store_seed\n");
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(veyra::util::GetApplicationDataDirectory(), ec);
    veyra::config::ConfigCoordinator::InitializeConfigStoreWith(4711, true);
    veyra::config::ConfigStoreTransaction transaction;
    veyra::config::ConfigStore store(false, 0);
    if (store.GetStatus()) {
        std::fprintf(stderr, "status_store_seed: the configuration store cannot be opened\n");
        return 1;
    }
    store.SetAllowUserDisable(true);
    if (!store.Commit()) {
        std::fprintf(stderr, "status_store_seed: the configuration store cannot be written\n");
        return 1;
    }
    return 0;
}
