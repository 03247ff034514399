#pragma once
// What an agent updater is wired with. Every member has a default, so a program only sets what it
// wants to differ (tests point them at a directory, certificates and fakes of their own).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace veyra {

class ConfigAccess;
class UIComm_dsk;

struct AgentUpdaterEnvironment {
    // Configuration values ("latestVeyraSha256", "latestVeyraUrl"); the orchestrator's when empty.
    std::shared_ptr<ConfigAccess> config;
    // The agent's data directory, which holds the image, the unpacked image and the result file; the
    // orchestrator's, else the system one, when empty. It must belong to the service and be writable
    // by nobody else.
    std::string dataDirectory;
    // PEM certificates an update image's signature must chain to (a signer certificate itself may be
    // pinned); "<data directory>/TrustAnchors/updater-signing.pem" when empty.
    std::string signingCertificatesFile;
    // The UI comm for messages to the user; the coordinator's when empty.
    std::function<std::shared_ptr<UIComm_dsk>()> uiComm;
    // Pauses while the upgrade-report application starts; a real sleep when empty.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Whether the upgrade-report application runs; a look through /proc when empty.
    std::function<bool()> isProgressAppRunning;
    // The program that unpacks an image and the shell that runs its update script.
    std::string tarProgram = "/usr/bin/tar";
    std::string shellProgram = "/bin/bash";
    // A forced update's download ends when it has not finished within this time.
    std::chrono::seconds downloadTimeLimit{std::chrono::minutes(15)};
};

// The environment with every empty member filled in with its default.
AgentUpdaterEnvironment ResolveUpdaterEnvironment(AgentUpdaterEnvironment environment);

}  // namespace veyra
