#include <gtest/gtest.h>

#include "util/wildcard_us/FileWildcard.h"

namespace veyra::util {
namespace {

struct Case {
    const char* pattern;
    const char* path;
    bool matches;
};

TEST(FileWildcardMatch, ComponentWildcards) {
    const Case cases[] = {
        // "*" is exactly one component, compared without regard to case elsewhere.
        {"/Applications/*/Contents/MacOS/*", "/Applications/Foo.app/Contents/MacOS/Foo", true},
        {"/Applications/*/Contents/MacOS/*", "/applications/foo.app/contents/macos/foo", true},
        {"/Applications/*/Contents/MacOS/*", "/Applications/Foo.app/Contents/MacOS/Sub/Foo", false},
        {"/Applications/*/Contents/MacOS/*", "/Applications/Foo.app/Contents/MacOS", false},
        {"/opt/*", "/opt/", true},  // a trailing separator leaves an empty last component
        {"/opt/*/x", "/opt/x", false},
        // "**" is zero or more components in the middle, at least one at the end.
        {"/usr/**/bin/tool", "/usr/bin/tool", true},
        {"/usr/**/bin/tool", "/usr/local/opt/bin/tool", true},
        {"/usr/**/bin/tool", "/opt/bin/tool", false},
        {"/usr/**/bin/tool", "/usr/local/bin/other", false},
        {"/Users/**", "/Users/alice/file", true},
        {"/Users/**", "/Users", false},
        {"/Users/**/*.txt", "/Users/a/*.TXT", true},
        {"/a/**/b/**", "/a/x/b/y", false},  // a second "**" is met first from the back
        {"/a/**/b/**", "/a/b", false},
        {"**/tool", "bin/tool", true},
        {"**/tool", "tool", false},
        {"/usr/bin/*.sh", "/usr/bin/*.sh", true},  // "*" never matches part of a name
        {"/usr/bin/*.sh", "/usr/bin/run.sh", false},
        {"/usr/*/../bin/*", "/usr/bin/ls", true},  // patterns are normalised too
        // Without '*' only the normalised texts are compared.
        {"/Applications/Foo.app", "/applications/foo.app", true},
        {"/Applications/Foo.app", "/Applications/./Foo.app", true},
        {"/Applications/Foo.app", "/Applications//Foo.app", true},
        {"/Applications/Foo.app", "/Applications/Foo.app/Contents", false},
        {"/Applications/Foo.app", "/Applications/Fo.app", false},
        {"", "", true},
        {"*", "", false},
        {"", "/x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileWildcardMatch(c.pattern, c.path), c.matches) << c.pattern << " vs " << c.path;
    }
}

TEST(FileWildcardMatch, DriveRules) {
    const Case cases[] = {
        // Here a drive name is an ordinary first component with no root component after it, so
        // the second component that "*:" passes over is a named one.
        {"*:/x/*", "C:/skipped/x/tool", true},
        {"*:/x/*", "c:/skipped/X/tool", true},
        {"*:/x/*", "C:/x/tool", false},
        {"*:/x/tool", "C:", false},
        {"*:x/y", "C:/x/y", false},
        {"*:/x", "/plain/x", false},  // no drive in the path: "*:" is compared literally
        {"\\\\*/share/*", "\\\\server/share/file", true},
        {"\\\\*/share/*", "//server/share/file", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileWildcardMatch(c.pattern, c.path), c.matches) << c.pattern << " vs " << c.path;
    }
}

TEST(MakeAbsolutePath, JoinsRelativePathsToTheBase) {
    EXPECT_EQ(MakeAbsolutePath("bin/tool", "/opt/app"), std::filesystem::path("/opt/app/bin/tool"));
    EXPECT_EQ(MakeAbsolutePath("/bin/ls", "/opt/app"), std::filesystem::path("/bin/ls"));
    EXPECT_EQ(MakeAbsolutePath("/bin/ls", "relative"), std::filesystem::path("/bin/ls"));
    EXPECT_EQ(MakeAbsolutePath("tool", "rel/dir"), std::filesystem::current_path() / "rel/dir/tool");
    EXPECT_EQ(MakeAbsolutePath("", "/opt"), std::filesystem::path("/opt/"));
}

}  // namespace
}  // namespace veyra::util
