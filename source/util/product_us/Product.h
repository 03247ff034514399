#pragma once
// The product's name and release version texts: the identity that the HTTP user agent, the HAR
// files, the captive-portal probe, the configuration and the components quote.

namespace veyra {

// "Orvalle Veyr Agent".
const char* GetProductName() noexcept;
// The release version fixed at build time: four decimal numbers separated by dots.
const char* GetAgentVersion() noexcept;

}  // namespace veyra
