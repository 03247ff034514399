// veyrad: the run-once tool of installers and administrators (see VeyraLauncher.h). The exit status
// is the low 8 bits of the launcher's result.
//
// One setting of the environment points its HTTPS requests (the customer lookup) at a cloud of its
// own, as for the agent service:
//   VEYRA_TRUSTED_ROOTS    a PEM file of the certificates trusted instead of the system's trust store

#include <cstdlib>
#include <string>

#include "SpeedTestDispatch.h"
#include "util/http-courier_us_apl/TrustedRoots.h"
#include "veyrad_us_dsk/VeyraLauncher.h"

int main(int argc, char** argv) {
    veyra::launcher::LauncherEnvironment environment;
    environment.speedTest = &veyra::launcher::DispatchSpeedTest;
    if (const char* roots = std::getenv("VEYRA_TRUSTED_ROOTS"); roots != nullptr && *roots != '\0')
        veyra::util::UseTrustedRoots(roots);
    return veyra::launcher::LaunchVeyra(argc, argv, environment);
}
