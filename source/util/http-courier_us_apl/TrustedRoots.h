#pragma once
// The certificates a program trusts for its own HTTPS requests (lookup service, the cloud's web
// services) when a lab or a private cloud is used instead of the public one: a PEM file that
// replaces the system's trust store for the HTTP couriers' URL sessions and the socket transport.
// The service's datapods take their trust from the same file (ServiceComponentOptions::trustedRootsFile).

#include <string>

namespace veyra::util {

// Makes the process's URL sessions and socket HTTPS transport trust only the roots in pemFile;
// an empty name restores the system's trust store.
void UseTrustedRoots(const std::string& pemFile);

}  // namespace veyra::util
