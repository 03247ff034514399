// veyra-lab-enroll: prepares an agent data directory (under VEYRA_ROOT) for the lab: a configuration
// store with the customer id and tamper protection turned off for good, the customer-ID file with the
// lab's user, the preferences that point the lookup client at the lab's lookup service, zero-trust
// access forced on (for the policy's split DNS) and the agent's trace on (its lines go to the system
// log). With --multi-user instead of an assigned user the store allows several users at once and
// no user is assigned: each user's traffic goes through that user's own tunnel.
//
//   VEYRA_ROOT=<dir> veyra-lab-enroll <customer id> <lookup host> [assigned user | --multi-user [preference=value ...]]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/ConfigCoordinator.h"
#include "config/ConfigStore.h"
#include "util/preferences_us/Preferences.h"
#include "util/sysinfo_us/SystemInfo.h"

int main(int argc, char** argv) {
    if (argc < 3 || std::getenv("VEYRA_ROOT") == nullptr || *std::getenv("VEYRA_ROOT") == '\0') {
        std::fprintf(stderr, "usage: VEYRA_ROOT=<dir> veyra-lab-enroll <customer id> <lookup host> [user]\n");
        return 2;
    }
    const std::string customerId = argv[1];
    const std::string host = argv[2];
    const bool multiUser = argc > 3 && std::string(argv[3]) == "--multi-user";
    const std::string user = argc > 3 && !multiUser ? argv[3] : "lab-user";
    char* end = nullptr;
    const unsigned long id = std::strtoul(customerId.c_str(), &end, 10);
    if (end == customerId.c_str() || *end != '\0' || id == 0 || id >= 0xffffffffUL) {
        std::fprintf(stderr, "veyra-lab-enroll: bad customer id %s\n", customerId.c_str());
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(veyra::util::GetApplicationDataDirectory(), ec);
    if (ec) {
        std::fprintf(stderr, "veyra-lab-enroll: cannot create the data directory: %s\n", ec.message().c_str());
        return 1;
    }
    veyra::config::ConfigCoordinator::InitializeConfigStoreWith(static_cast<uint32_t>(id), true);
    if (multiUser) {
        veyra::config::ConfigStoreTransaction transaction;
        veyra::config::ConfigStore store(false, 0);
        if (store.GetStatus()) {
            std::fprintf(stderr, "veyra-lab-enroll: the configuration store cannot be opened\n");
            return 1;
        }
        store.SetMultipleConcurrentUsers(true);
        if (!store.Commit()) {
            std::fprintf(stderr, "veyra-lab-enroll: the configuration store cannot be written\n");
            return 1;
        }
    }
    // The customer-ID file's user is the assigned user: none with several users.
    if (!veyra::config::ConfigStore::CreateCustomerIDFile(customerId, "", multiUser ? "" : user) ||
        !veyra::config::ConfigCoordinator::SetTolkPref("tolkhost", host) ||
        (!multiUser && !veyra::config::ConfigCoordinator::SetTolkPref("x-assignedUser", user))) {
        std::fprintf(stderr, "veyra-lab-enroll: could not write the configuration\n");
        return 1;
    }
    auto prefs = veyra::util::Preferences::Create(veyra::util::kVeyraAppKey);
    // The lab's routing policy sends corp.lab.test to a split-DNS server, which the agent takes from
    // a policy only where zero-trust access is in use (here forced, without SAML).
    if (!prefs || !prefs->SetPref(veyra::util::kVeyraAppKey, "EnableTrace", "true") ||
        !prefs->SetPref(veyra::util::kVeyraAppKey, "forceZTNAConfig", "true") ||
        !prefs->Commit(veyra::util::kVeyraAppKey)) {
        std::fprintf(stderr, "veyra-lab-enroll: could not turn the trace on\n");
        return 1;
    }
    // Further preferences of a test (the pod host of the lab, for example).
    for (int i = 4; i < argc; ++i) {
        const std::string setting = argv[i];
        const auto equals = setting.find('=');
        if (equals == std::string::npos || equals == 0 ||
            !prefs->SetPref(veyra::util::kVeyraAppKey, setting.substr(0, equals), setting.substr(equals + 1))) {
            std::fprintf(stderr, "veyra-lab-enroll: bad preference %s\n", setting.c_str());
            return 2;
        }
    }
    if (argc > 4 && !prefs->Commit(veyra::util::kVeyraAppKey)) {
        std::fprintf(stderr, "veyra-lab-enroll: could not write the preferences\n");
        return 1;
    }
    std::printf("enrolled customer %s, lookup host %s, %s%s\n", customerId.c_str(), host.c_str(),
                multiUser ? "several users" : "user ", multiUser ? "" : user.c_str());
    return 0;
}
