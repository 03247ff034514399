#pragma once
// Places the agent's fixed system paths ("/Library/Application Support/Orvalle Veyr Agent", ...)
// under one root prefix, so that tests and non-root runs stay inside a directory of their own.

#include <memory>
#include <string>
#include <string_view>

namespace veyra::platform {

// The agent's data directory as the system names it.
inline constexpr std::string_view kDataDirectory = "/Library/Application Support/Orvalle Veyr Agent";

class PathResolver {
public:
    virtual ~PathResolver() = default;
    // The root prefix ("" for the real file system).
    virtual std::string Root() const = 0;
    // The fixed path placed under the root; a relative path is returned unchanged.
    std::string Resolve(std::string_view fixedPath) const;
};

// Root taken from the environment variable VEYRA_ROOT (empty when unset), read at each call.
class EnvironmentPathResolver final : public PathResolver {
public:
    std::string Root() const override;
};

// Process-wide resolver: the environment one unless a test installed another.
std::shared_ptr<const PathResolver> GetPathResolver();
void SetPathResolver(std::shared_ptr<PathResolver> resolver);  // null restores the environment one

// Shorthands over the process-wide resolver.
std::string ResolveSystemPath(std::string_view fixedPath);
std::string DataDirectory();

}  // namespace veyra::platform
