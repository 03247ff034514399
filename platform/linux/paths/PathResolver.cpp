/*
 * Puts a root directory in front of absolute system paths; each lookup asks the current resolver
 * anew, so nothing resolved is cached here.
 */
#include "paths/PathResolver.h"

#include <cstdlib>

#include "service/ReplaceableService.h"

namespace veyra::platform {

std::string PathResolver::Resolve(std::string_view fixedPath) const {
    // The empty check comes first because front() on an empty view is undefined.
    if (fixedPath.empty() || fixedPath.front() != '/') return std::string(fixedPath);
    std::string root = Root();
    while (!root.empty() && root.back() == '/') root.pop_back();
    // Root "/srv/t/" and "/etc/x" give "/srv/t/etc/x"; a root of "/" shrinks to empty, leaving the
    // path unchanged.
    return root + std::string(fixedPath);
}

std::string EnvironmentPathResolver::Root() const {
    const char* root = std::getenv("VEYRA_ROOT");
    // An unset variable must not reach the std::string constructor as null; it counts as no
    // prefix.
    return root ? std::string(root) : std::string();
}

namespace {
constinit ReplaceableService<PathResolver> g_resolver;

std::shared_ptr<PathResolver> CurrentResolver() {
    static const std::shared_ptr<PathResolver> environment = std::make_shared<EnvironmentPathResolver>();
    return g_resolver.Get(environment);
}
}  // namespace

std::shared_ptr<const PathResolver> GetPathResolver() { return CurrentResolver(); }

void SetPathResolver(std::shared_ptr<PathResolver> resolver) { g_resolver.Set(std::move(resolver)); }

std::string ResolveSystemPath(std::string_view fixedPath) { return CurrentResolver()->Resolve(fixedPath); }

std::string DataDirectory() { return ResolveSystemPath(kDataDirectory); }

}  // namespace veyra::platform
