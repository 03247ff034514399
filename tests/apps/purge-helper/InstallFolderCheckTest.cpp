// The install's note of the folders it made, run as the install script runs it: a `cmake -P`
// script that sets no policies of its own. A file placed in a folder whose existence before the
// install was not noted stops the installation, so that no install rule can leave a folder behind
// after an uninstall unseen.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace veyra::test {
namespace {

namespace fs = std::filesystem;

struct FolderCheckCase {
    const char* name;
    std::vector<std::string> placed;  // installed files, without DESTDIR
    bool passes;
    const char* listed;  // the folder list written when it passes
};

// The machine has /usr/share (as every Debian machine); the install rules' only destination is
// /usr/bin, which it does not have yet.
const FolderCheckCase kFolderCheckCases[] = {
    {"recorded", {"/usr/bin/veyra-one", "/usr/bin/veyra-two"}, true, "/usr/bin\n"},
    {"below a made folder", {"/usr/bin/veyra/tool"}, true, "/usr/bin/veyra\n/usr/bin\n"},
    {"unrecorded", {"/usr/bin/veyra-one", "/usr/share/veyra-unlisted/data"}, false, ""},
};

TEST(InstallFolderCheckTest, AFileInAFolderNotNotedStopsTheInstall) {
    for (const auto& c : kFolderCheckCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string root = dir.Path().string() + "/root";
        fs::create_directories(root + "/usr/share");
        std::string script;
        script += "set(CMAKE_INSTALL_PREFIX \"/usr\")\n";
        script += "set(VEYRA_INSTALL_DESTINATIONS \"bin\")\n";
        script += "set(VEYRA_MACHINE_FOLDERS \"\")\n";
        script += "include(\"" VEYRA_SOURCE_DIR "/cmake/VeyraInstallFolders.cmake\")\n";
        script += "veyra_note_missing_folders(\"/usr/share/folders\")\n";
        std::string manifest;
        for (const auto& file : c.placed) manifest += (manifest.empty() ? "" : ";") + file;
        script += "set(CMAKE_INSTALL_MANIFEST_FILES \"" + manifest + "\")\n";
        script += "veyra_write_folder_list(\"/usr/share/folders\")\n";
        const std::string scriptPath = dir.Path().string() + "/install-step.cmake";
        std::ofstream(scriptPath) << script;

        const auto run = RunCommand("DESTDIR=" + ShellQuote(root) + " cmake -P " + ShellQuote(scriptPath), true);
        EXPECT_EQ(run.output.find("incorrect arguments"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("Policy CMP"), std::string::npos) << run.output;
        if (c.passes) {
            EXPECT_EQ(run.exitCode, 0) << run.output;
            std::ifstream list(root + "/usr/share/folders");
            const std::string written((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
            EXPECT_EQ(written, c.listed);
        } else {
            EXPECT_NE(run.exitCode, 0) << run.output;
            EXPECT_NE(run.output.find("The installation placed /usr/share/veyra-unlisted/data below /usr"),
                      std::string::npos)
                << run.output;
            EXPECT_FALSE(fs::exists(root + "/usr/share/folders"));
        }
    }
}

}  // namespace
}  // namespace veyra::test
