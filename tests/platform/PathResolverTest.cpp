/*
 * Checks how absolute paths are moved under another root and which root the process-wide lookups
 * use. A resolver that was set wins over VEYRA_ROOT, and with neither the path stays as it is.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake/paths/FixedRootPathResolver.h"
#include "paths/PathResolver.h"

namespace veyra::platform {
namespace {

TEST(PathResolver, FixedPathsGoUnderTheRoot) {
    const struct {
        const char* root;
        const char* path;
        const char* expected;
    } cases[] = {
        {"", "/Library/Application Support/Orvalle Veyr Agent", "/Library/Application Support/Orvalle Veyr Agent"},
        {"/tmp/r", "/Library/Preferences/x.plist", "/tmp/r/Library/Preferences/x.plist"},
        {"/tmp/r/", "/Applications/A.app", "/tmp/r/Applications/A.app"},
        {"/tmp/r", "relative/file", "relative/file"},
    };
    // A trailing slash on the root is not doubled, and a relative path ignores the root.
    for (const auto& c : cases) EXPECT_EQ(FixedRootPathResolver(c.root).Resolve(c.path), c.expected);
}

TEST(PathResolver, EnvironmentRootAndProcessWideOverride) {
    // The test runner gives every test program a root of its own: put it back afterwards.
    const char* previous = std::getenv("VEYRA_ROOT");
    // Copied because setenv may invalidate the pointer getenv returned; `previous` is afterwards
    // tested for null only.
    const std::string saved = previous ? previous : "";
    ::setenv("VEYRA_ROOT", "/tmp/envroot", 1);
    EXPECT_EQ(DataDirectory(), "/tmp/envroot/Library/Application Support/Orvalle Veyr Agent");
    SetPathResolver(std::make_shared<FixedRootPathResolver>("/x"));
    EXPECT_EQ(ResolveSystemPath("/Library/a"), "/x/Library/a");
    // Dropped before the last check, since the override is process-wide and would outlast this
    // test.
    SetPathResolver(nullptr);
    ::unsetenv("VEYRA_ROOT");
    EXPECT_EQ(DataDirectory(), "/Library/Application Support/Orvalle Veyr Agent");
    if (previous) ::setenv("VEYRA_ROOT", saved.c_str(), 1);
}

}  // namespace
}  // namespace veyra::platform
