#include "paths/PathResolver.h"

#include <cstdlib>
#include <mutex>

namespace veyra::platform {

std::string PathResolver::Resolve(std::string_view fixedPath) const {
    if (fixedPath.empty() || fixedPath.front() != '/') return std::string(fixedPath);
    std::string root = Root();
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root + std::string(fixedPath);
}

std::string EnvironmentPathResolver::Root() const {
    const char* root = std::getenv("VEYRA_ROOT");
    return root ? std::string(root) : std::string();
}

namespace {
std::mutex g_resolverMutex;
std::shared_ptr<PathResolver> g_resolver;

std::shared_ptr<PathResolver> CurrentResolver() {
    static const auto environment = std::make_shared<EnvironmentPathResolver>();
    std::lock_guard lock(g_resolverMutex);
    return g_resolver ? g_resolver : environment;
}
}  // namespace

std::shared_ptr<const PathResolver> GetPathResolver() { return CurrentResolver(); }

void SetPathResolver(std::shared_ptr<PathResolver> resolver) {
    std::lock_guard lock(g_resolverMutex);
    g_resolver = std::move(resolver);
}

std::string ResolveSystemPath(std::string_view fixedPath) { return CurrentResolver()->Resolve(fixedPath); }

std::string DataDirectory() { return ResolveSystemPath(kDataDirectory); }

}  // namespace veyra::platform
