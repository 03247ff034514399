// veyrad's authentication-connector notices (POSTed to the cloud emulator's plain HTTP server and
// read back as XML with xmllint) and the status application's upgrade from a signed archive.
#include <chrono>

#include "VeyradFixture.h"
#include "tests/fixtures/CloudEmulator.h"

namespace veyra::launcher::test {
namespace {

using veyra::test::CloudEmulator;
using veyra::test::TextAnswer;

std::string XPath(const std::string& file, const std::string& expression) {
    const std::string out = file + ".xpath";
    const int rc = veyra::test::RunCommand({"xmllint", "--xpath", expression, file}, "", out);
    std::string text = rc == 0 ? ReadFileText(out) : "<xmllint " + std::to_string(rc) + ">";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

class VeyradNoticeTest : public VeyradTest {
protected:
    void SetUp() override {
        VeyradTest::SetUp();
        m_connector = std::make_unique<CloudEmulator>(m_dir, CloudEmulator::PlainHttp{});
        boost::json::object routes;
        routes["/vlma/logon"] = boost::json::array{TextAnswer(200, "ok")};
        routes["/vlma/logoff"] = boost::json::array{TextAnswer(200, "")};
        m_connector->SetScenario(boost::json::object{{"routes", routes}});
        // The service's host as the identity sets it: its outbound address is the loopback address.
        ASSERT_EQ(Run({"--customer", "127.0.0.1:5"}).status, 0);
    }
    // Asks the emulator for its port on each call, so it works only after SetUp has made
    // m_connector.
    std::string Host() const { return "127.0.0.1:" + std::to_string(m_connector->Port()); }

    // Declared before m_connector, which is given this directory: members are destroyed in reverse
    // order, so the emulator goes before its directory does.
    TempDir m_dir;
    std::unique_ptr<CloudEmulator> m_connector;
};

TEST_F(VeyradNoticeTest, LogonAndLogoffNoticesArePostedAsXml) {
    struct Case {
        std::vector<std::string> args;
        std::string path, type, request;
    };
    const std::vector<Case> cases = {
        {{"--achost", Host(), "-l", "1"}, "/vlma/logon", "LOGIN", "login-request"},
        {{"--accomm", "0", "--achost", Host(), "--version"}, "/vlma/logoff", "LOGOFF", "logoff-request"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const VeyradRun run = Run(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");  // the notice ends the run: no version line
        const auto requests = m_connector->Requests();
        // The emulator's log is not cleared between the cases: it holds 1 request after the first
        // run and 2 after the second. So each run posted exactly one notice, and back() is the
        // latest.
        ASSERT_EQ(requests.size(), i + 1);
        const auto& request = requests.back();
        EXPECT_EQ(request.at("method").as_string(), "POST");
        EXPECT_EQ(request.at("path").as_string(), c.path);
        EXPECT_EQ(request.at("headers").as_object().at("Content-Type").as_string(), "text/xml");
        const std::string body(request.at("body").as_string());
        EXPECT_EQ(body.find('\n'), std::string::npos);
        EXPECT_EQ(body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><quillapp-vlma>", 0), 0U) << body;
        const std::string file = m_dir / ("notice" + std::to_string(i) + ".xml");
        WriteFileText(file, body);
        EXPECT_EQ(XPath(file, "string(/quillapp-vlma/message-header/@protocol-version)"), "1.0");
        EXPECT_EQ(XPath(file, "string(/quillapp-vlma/message-header/@message-type)"), c.type);
        EXPECT_EQ(XPath(file, "string(/quillapp-vlma/" + c.request + "/ip-address/@address)"), "127.0.0.1");
        EXPECT_EQ(XPath(file, "count(/quillapp-vlma/*)"), "2");
    }
}

TEST_F(VeyradNoticeTest, UnreachableConnectorStillEndsWithSuccessAndBadHostIsRefused) {
    const uint16_t closed = veyra::test::FreePort();
    EXPECT_EQ(Run({"--accomm", "1", "--achost", "127.0.0.1:" + std::to_string(closed)}).status, 0);
    // A path with a query, user information and a leading dash are each refused with 19. The
    // "--achost=" form ties the value to its option, so "-l" arrives as a host and not as an
    // option of its own.
    for (const std::string host : {"127.0.0.1:1/evil?x=", "user@127.0.0.1", "-l"}) {
        EXPECT_EQ(Run({"--accomm", "1", "--achost=" + host}).status, 19) << host;
    }
    EXPECT_TRUE(m_connector->Requests().empty());
    // No way to the service's host: 28, nothing sent.
    SetPref("tolkhost", "no-such-host.invalid:443");
    // The connector named here is the running emulator, so the empty request log below shows that
    // the run stopped before posting, not that the post had nowhere to arrive.
    EXPECT_EQ(Run({"--accomm", "1", "--achost", Host()}).status, 28);
    EXPECT_TRUE(m_connector->Requests().empty());
}

// The upgrade archive and its signatures, made at test time.
class VeyradUpgradeTest : public VeyradTest {
protected:
    void SetUp() override {
        VeyradTest::SetUp();
        Pki("ca", "code");
        Pki("rogue-ca", "code");
        std::filesystem::create_directories(DataFile("TrustAnchors"));
        // The "ca" certificate alone becomes a trust anchor. An archive signed under "rogue-ca"
        // carries a well-formed signature that does not lead to this anchor.
        std::filesystem::copy_file(m_pki / "ca.pem", DataFile("TrustAnchors/updater-signing.pem"));
        m_bundle = m_root.Path() + "/Applications/Orvalle Veyr Agent.app";
        m_executable = m_bundle + "/Contents/MacOS/veyra-status";
        std::filesystem::create_directories(m_bundle + "/Contents/MacOS");
        WriteFileText(m_executable, "old\n");
    }
    // Runs in m_pki, which is why the commands can use bare names such as ca.key. ASSERT_EQ
    // returns from this helper alone: after a failed command the test is marked as failed, but the
    // caller goes on.
    void Shell(const std::string& command) {
        ASSERT_EQ(veyra::test::RunCommand({"/bin/sh", "-c", command}, m_pki.Path(), m_pki / "shell.log"), 0)
            << command << ReadFileText(m_pki / "shell.log");
    }
    // A CA and its code-signing certificate "<ca>-signer".
    void Pki(const std::string& ca, const std::string& section) {
        WriteFileText(m_pki / "ext.cnf",
                      "[code]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                      "extendedKeyUsage=codeSigning\n");
        // -nodes leaves the key unencrypted, so no command waits for a passphrase. CA:TRUE and
        // keyCertSign are what allow this certificate to issue the signer's one below.
        Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + ca + ".key -out " +
              ca + ".pem -days 2 -subj /CN=" + ca +
              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
        Shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + ca +
              "-signer.key -out " + ca + "-signer.csr -subj /CN=signer && openssl x509 -req -in " + ca +
              "-signer.csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " + ca +
              "-signer.pem -days 2 -extfile ext.cnf "
              "-extensions " +
              section);
    }
    // The archive in the data directory, signed by the CA's signer.
    void MakeArchive(const std::string& signerCa, const std::string& version = "new") {
        const std::string stage = m_pki / "stage";
        std::filesystem::remove_all(stage);
        std::filesystem::create_directories(stage + "/Orvalle Veyr Agent.app/Contents/MacOS");
        std::filesystem::create_directories(stage + "/Orvalle Veyr Agent.app/Contents/Resources");
        WriteFileText(stage + "/Orvalle Veyr Agent.app/Contents/MacOS/veyra-status", version + "\n");
        WriteFileText(stage + "/Orvalle Veyr Agent.app/Contents/Resources/com.orvalle.veyra.uix.plist", "<plist/>\n");
        // zip adds to an archive that already exists, so the old one is removed first; otherwise a
        // file altered by an earlier case would be carried over.
        std::filesystem::remove(DataFile("veyra-status.zip"));
        Shell("cd stage && zip -qr '" + DataFile("veyra-status.zip") + "' 'Orvalle Veyr Agent.app'");
        // The signature is detached: the zip stays as it is and the DER file beside it holds the
        // signature. -binary keeps openssl from converting line ends before it hashes, which would
        // not suit a zip.
        Shell("openssl cms -sign -binary -md sha256 -in '" + DataFile("veyra-status.zip") + "' -signer " + signerCa +
              "-signer.pem -inkey " + signerCa + "-signer.key -outform DER -out '" + DataFile("veyra-status.zip.sig") +
              "'");
    }
    // Runs the upgrade and checks that a refusal changes nothing on disk that the test looks at.
    // As the application stays "old", a test can call this several times in a row with different
    // archives.
    void ExpectRefused(const std::string& why) {
        const VeyradRun run = Run({"--upgradeToNetext", "--settings"});
        EXPECT_EQ(run.status, 216) << why;
        EXPECT_EQ(run.err, "upgrade failed\n") << why;
        EXPECT_EQ(ReadFileText(m_executable), "old\n") << why;
        EXPECT_FALSE(std::filesystem::exists(m_root.Path() + "/Library/LaunchAgents/com.orvalle.veyra.uix.plist"));
        ExpectNoLeftovers();
    }
    // Temporary entries are recognised by a name that starts with a dot. The check covers the
    // direct entries of the two directories and does not go down into the bundle.
    void ExpectNoLeftovers() {
        for (const auto& dir : {m_root.Path() + "/Applications", m_dataDir})
            for (const auto& entry : std::filesystem::directory_iterator(dir))
                EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }

    TempDir m_pki;
    std::string m_bundle;
    std::string m_executable;
};

TEST_F(VeyradUpgradeTest, SignedArchiveReplacesTheApplication) {
    MakeArchive("ca");
    // This file is in the old bundle but not in the archive. That it is gone afterwards shows that
    // the bundle is replaced as a whole, not copied over.
    WriteFileText(m_bundle + "/stale-file", "x");
    const VeyradRun run = Run({"--upgradeToNetext", "--settings"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");  // the upgrade alone runs
    EXPECT_EQ(ReadFileText(m_executable), "new\n");
    EXPECT_FALSE(std::filesystem::exists(m_bundle + "/stale-file"));
    EXPECT_EQ(ReadFileText(m_root.Path() + "/Library/LaunchAgents/com.orvalle.veyra.uix.plist"), "<plist/>\n");
    ExpectNoLeftovers();
}

TEST_F(VeyradUpgradeTest, TamperedUntrustedOrMissingArchiveIsRefused) {
    MakeArchive("ca");
    { std::ofstream(DataFile("veyra-status.zip"), std::ios::app) << "x"; }
    ExpectRefused("tampered");
    // MakeArchive builds both the archive and its signature afresh, so the byte added for the case
    // before is gone and the signer is the one thing wrong.
    MakeArchive("rogue-ca");
    ExpectRefused("untrusted signer");
    MakeArchive("ca");
    std::filesystem::remove(DataFile("veyra-status.zip.sig"));
    ExpectRefused("no signature");
    std::filesystem::remove(DataFile("veyra-status.zip"));
    ExpectRefused("no archive");
    // A signed file that is no archive: unzip fails.
    WriteFileText(DataFile("veyra-status.zip"), "not a zip archive");
    // Signed after the content was replaced, and by the accepted signer, so the signature matches
    // and the run gets as far as unpacking.
    Shell("openssl cms -sign -binary -md sha256 -in '" + DataFile("veyra-status.zip") +
          "' -signer ca-signer.pem -inkey ca-signer.key -outform DER -out '" + DataFile("veyra-status.zip.sig") + "'");
    ExpectRefused("not an archive");
}

}  // namespace
}  // namespace veyra::launcher::test
