#pragma once
// The certificates the agent trusts for its own HTTPS requests (lookup service, the cloud's web
// services) when a lab or a private cloud is used instead of the public one: a PEM file that
// replaces the system's trust store for the URL sessions and the socket transport. The datapods'
// trust comes from the same file through ServiceComponentOptions::trustedRootsFile.

#include <string>

namespace veyra::wiring {

// Makes the process's URL sessions and socket HTTPS transport trust only the roots in pemFile;
// an empty name restores the system's trust store.
void UseTrustedRoots(const std::string& pemFile);

}  // namespace veyra::wiring
