// veyrad's customer lookup of a token against the cloud emulator, in a network namespace of the
// test's own where the emulator serves HTTPS on 127.0.0.1:443 with a CA made at test time.
#include "VeyradFixture.h"
#include "tests/fixtures/CloudEmulator.h"

namespace veyra::launcher::test {
namespace {

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class VeyradLookupTest : public VeyradTest {
protected:
    // Runs the emulator and veyrad with the arguments inside a new network namespace; veyrad's exit
    // status.
    int RunWithCloud(const std::string& customerArgument) {
        const std::string d = m_cloud.Path();
        const std::string script =
            "ip link set lo up || exit 90\n"
            "/usr/bin/python3 " +
            std::string(VEYRA_SOURCE_DIR) + "/tests/fixtures/cloud_emulator.py --cert " + d + "/server.pem --key " + d +
            "/server.key --dir " + d + " --port 443 > " + d +
            "/emulator.log 2>&1 &\n"
            "for i in $(seq 200); do grep -q PORT " +
            d +
            "/emulator.log && break; sleep 0.05; done\n"
            "VEYRA_ROOT=" +
            m_root.Path() + " VEYRA_TRUSTED_ROOTS=" + d + "/ca.pem " VEYRAD_PATH " --customer " +
            ShellQuote(customerArgument) + " > " + d +
            "/veyrad.out 2>&1\n"
            "status=$?\nkill $!\nexit $status\n";
        return veyra::test::RunCommand({"unshare", "--net", "/bin/sh", "-c", script}, d, d + "/netns.log");
    }

    TempDir m_cloud;
};

TEST_F(VeyradLookupTest, TokenLookupSetsTheLookedUpCustomer) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for a network namespace";
    veyra::test::MakeTestCertificates(m_cloud);
    boost::json::object routes;
    routes["/tolk/rest/v1/customerLookup"] =
        boost::json::array{veyra::test::Answer(200, boost::json::object{{"customerId", 6543}})};
    WriteFileText(m_cloud / "scenario.json", boost::json::serialize(boost::json::object{{"routes", routes}}));

    EXPECT_EQ(RunWithCloud("127.0.0.1:tok&en=1-rest"), 0)
        << ReadFileText(m_cloud / "veyrad.out") << ReadFileText(m_cloud / "netns.log");
    EXPECT_EQ(CustomerIdFile(), R"({"customerId":"6543","tolkenv":""})");
    EXPECT_EQ(Pref("tolkhost"), "127.0.0.1");
    const std::string requests = ReadFileText(m_cloud / "requests.jsonl");
    EXPECT_NE(requests.find("\"query\": \"grdToken=tok%26en%3D1\""), std::string::npos) << requests;

    // An answer without a customer: "Set failed", nothing written.
    std::filesystem::remove(DataFile("cid.lic"));
    routes["/tolk/rest/v1/customerLookup"] =
        boost::json::array{veyra::test::Answer(200, boost::json::object{{"other", 1}})};
    WriteFileText(m_cloud / "scenario.json", boost::json::serialize(boost::json::object{{"routes", routes}}));
    EXPECT_EQ(RunWithCloud("127.0.0.1:token2"), 22);
    EXPECT_EQ(ReadFileText(m_cloud / "veyrad.out"), "Set failed\n");
    EXPECT_EQ(CustomerIdFile(), "<none>");
}

}  // namespace
}  // namespace veyra::launcher::test
