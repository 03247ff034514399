// The status application's upgrade in process: the console user's start by argument vector, after
// a signed archive was installed; and the start command's two forms.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake/paths/FixedRootPathResolver.h"
#include "paths/PathResolver.h"
#include "tests/util/http_us/PeerProcess.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "veyrad_us_dsk/NetextUpgrade.h"

namespace veyra::launcher {
namespace {

using veyra::test::TempDir;

// The flag picks between the user's service manager and runuser. The user name holds shell
// characters and the path a space; each must stay within a single argument, so no shell can split
// or run them.
TEST(NetextStartCommandTest, UserManagerOrRunuserByArgumentVector) {
    const ConsoleUser user{"ann; rm -rf /", 1001, 1001};
    EXPECT_EQ(StatusApplicationStartCommand(user, "/Applications/A B.app/veyra-status", true),
              (std::vector<std::string>{"/usr/bin/systemd-run", "--user", "--machine=ann; rm -rf /@", "--collect",
                                        "--quiet", "/Applications/A B.app/veyra-status"}));
    EXPECT_EQ(StatusApplicationStartCommand(user, "/x/veyra-status", false),
              (std::vector<std::string>{"/usr/sbin/runuser", "-u", "ann; rm -rf /", "--", "/x/veyra-status"}));
}

// Builds a bundle, a CA and a signing certificate, packs and signs the archive, then runs the
// upgrade with its outside effects replaced by recorders.
TEST(NetextUpgradeTest, SignedArchiveIsInstalledAndStartedForTheConsoleUser) {
    // Plays the file system root for the upgrade, while the second directory keeps keys and the
    // staged bundle apart from it.
    TempDir root;
    TempDir pki;
    // Must come before the data directory is asked for, since that path is worked out through the
    // resolver.
    platform::SetPathResolver(std::make_shared<platform::FixedRootPathResolver>(root.Path()));
    const std::string data = util::GetApplicationDataDirectory();
    std::filesystem::create_directories(data + "/TrustAnchors");
    std::filesystem::create_directories(pki / "stage/Orvalle Veyr Agent.app/Contents/MacOS");
    std::filesystem::create_directories(pki / "stage/Orvalle Veyr Agent.app/Contents/Resources");
    veyra::test::WriteFileText(pki / "stage/Orvalle Veyr Agent.app/Contents/MacOS/veyra-status", "v2\n");
    veyra::test::WriteFileText(pki / "stage/Orvalle Veyr Agent.app/Contents/Resources/com.orvalle.veyra.uix.plist",
                               "<plist/>\n");
    // Extensions for the signing certificate: not a CA, usable for signatures and marked for code
    // signing. They are passed when the CA signs, because openssl doesn't take them over from a
    // request by default.
    veyra::test::WriteFileText(pki / "ext.cnf",
                               "[code]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature"
                               "\nextendedKeyUsage=codeSigning\n");
    // Runs in the pki directory, so the bare file names resolve there. The steps are joined with
    // && and their order counts: the signature covers the finished zip, byte for byte because of
    // -binary, and is kept in a file beside it. The CA goes to TrustAnchors, where the upgrade can
    // find the root for the signer.
    const std::string script =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout s.key -out s.csr -subj /CN=s && "
        "openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out s.pem -days 2 -extfile ext.cnf "
        "-extensions code && (cd stage && zip -qr '" +
        data +
        "/veyra-status.zip' 'Orvalle Veyr Agent.app') && "
        "openssl cms -sign -binary -md sha256 -in '" +
        data +
        "/veyra-status.zip' -signer s.pem -inkey s.key "
        "-outform DER -out '" +
        data + "/veyra-status.zip.sig' && cp ca.pem '" + data + "/TrustAnchors/updater-signing.pem'";
    ASSERT_EQ(veyra::test::RunCommand({"/bin/sh", "-c", script}, pki.Path(), pki / "log"), 0)
        << veyra::test::ReadFileText(pki / "log");

    // The three hooks stand in for the console lookup, the process start and the waiting, so
    // nothing is launched and no time passes.
    NetextUpgradeOptions options;
    options.consoleUser = [](ConsoleUser& user) {
        user = {"ann", 1001, 1001};
        return true;
    };
    std::vector<std::vector<std::string>> started;
    options.start = [&](const std::vector<std::string>& command) { started.push_back(command); };
    std::vector<std::chrono::milliseconds> waits;
    options.sleep = [&](std::chrono::milliseconds wait) { waits.push_back(wait); };
    EXPECT_EQ(UpgradeToNetextApplication(options), 0);
    const std::string executable = root.Path() + "/Applications/Orvalle Veyr Agent.app/Contents/MacOS/veyra-status";
    EXPECT_EQ(veyra::test::ReadFileText(executable), "v2\n");
    ASSERT_EQ(started.size(), 1U);
    // The expected command is the runuser form, with the path of the bundle just installed under
    // the temporary root.
    EXPECT_EQ(started[0], StatusApplicationStartCommand({"ann", 1001, 1001}, executable, false));
    // The requested waits are compared in order: two seconds, then one.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(1)}));

    // Nobody at the console: installed, not started.
    started.clear();
    // Runs the upgrade again over the bundle already in place. A missing console user isn't an
    // error: the result is still 0, with no start recorded.
    options.consoleUser = [](ConsoleUser&) { return false; };
    EXPECT_EQ(UpgradeToNetextApplication(options), 0);
    EXPECT_TRUE(started.empty());
    platform::SetPathResolver(nullptr);
}

}  // namespace
}  // namespace veyra::launcher
