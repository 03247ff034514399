// veyra-lab-token: the speed-test token of a lookup answer for an agent enrolled under VEYRA_ROOT,
// obfuscated as the lookup service does it (keyed with the configuration store's machine id and
// customer id), printed on one line.
//
//   VEYRA_ROOT=<dir> veyra-lab-token <token>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/ConfigStore.h"
#include "util/obfuscation_us/Obfuscation.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::getenv("VEYRA_ROOT") == nullptr || *std::getenv("VEYRA_ROOT") == '\0') {
        std::fprintf(stderr, "usage: VEYRA_ROOT=<dir> veyra-lab-token <token>\n");
        return 2;
    }
    veyra::config::ConfigStoreReader store(true, 0);
    if (store.GetStatus()) {
        std::fprintf(stderr, "veyra-lab-token: the configuration store cannot be read: %s\n",
                     store.GetStatus().message().c_str());
        return 1;
    }
    std::string obfuscated;
    if (const auto error = veyra::util::crypto::ObfuscateString(
            store.GetMachineID(), std::to_string(store.GetCustomerID()), argv[1], obfuscated)) {
        std::fprintf(stderr, "veyra-lab-token: %s\n", error.message().c_str());
        return 1;
    }
    std::printf("%s\n", obfuscated.c_str());
    return 0;
}
