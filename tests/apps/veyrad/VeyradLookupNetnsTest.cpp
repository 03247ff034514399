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
    // program: the veyrad to run; prelude: shell lines run in the namespace before it, after the
    // emulator (the processes it starts in the background go into $helpers, stopped at the end).
    int RunWithCloud(const std::string& customerArgument, const std::string& program = VEYRAD_PATH,
                     const std::string& prelude = "") {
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
            "emulator=$!\n" +
            prelude + "VEYRA_ROOT=" + m_root.Path() + " VEYRA_TRUSTED_ROOTS=" + d + "/ca.pem " + ShellQuote(program) +
            " --customer " + ShellQuote(customerArgument) + " > " + d +
            "/veyrad.out 2>&1\n"
            "status=$?\nkill $emulator $helpers 2>/dev/null\nexit $status\n";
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

// The launcher as the install rules place it (into a prefix of the test's own): with the machine's
// proxy settings naming a PAC file, its request goes through the proxy the script picks, which
// only an evaluation by the installed PAC helper (<prefix>/libexec/veyra-agent) can have chosen.
TEST_F(VeyradLookupTest, InstalledLauncherEvaluatesThePacFileWithTheInstalledHelper) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for a network namespace";
    const std::string prefix = m_cloud / "usr";
    for (const char* folder : {"apps/veyrad", "platform/linux/pac/helper"}) {
        const std::string script = std::string(VEYRA_BINARY_DIR) + "/" + folder + "/cmake_install.cmake";
        ASSERT_EQ(veyra::test::RunCommand({"cmake", "-DCMAKE_INSTALL_PREFIX=" + prefix, "-P", script}, m_cloud.Path(),
                                          m_cloud / "install.log"),
                  0)
            << ReadFileText(m_cloud / "install.log");
    }
    ASSERT_TRUE(std::filesystem::exists(prefix + "/libexec/veyra-agent/veyra-pac-helper"));
    ASSERT_FALSE(std::filesystem::exists(prefix + "/sbin/veyra-pac-helper"));

    veyra::test::MakeTestCertificates(m_cloud);
    boost::json::object routes;
    routes["/tolk/rest/v1/customerLookup"] =
        boost::json::array{veyra::test::Answer(200, boost::json::object{{"customerId", 6544}})};
    WriteFileText(m_cloud / "scenario.json", boost::json::serialize(boost::json::object{{"routes", routes}}));
    std::filesystem::create_directories(m_cloud / "pac");
    WriteFileText(m_cloud / "pac/proxy.pac",
                  "function FindProxyForURL(url, host) {\n"
                  "  if (shExpMatch(url, \"https://127.0.0.1/tolk/*\")) return \"PROXY 127.0.0.1:3128\";\n"
                  "  return \"DIRECT\";\n}\n");
    WriteFileText(m_dataDir + "/network-proxies.json",
                  R"({"primary": "Ethernet", "services": {"Ethernet": {"ProxyAutoConfigEnable": 1, )"
                  R"("ProxyAutoConfigURLString": "http://127.0.0.1:8080/proxy.pac"}}})");
    const std::string d = m_cloud.Path();
    const std::string prelude =
        "/usr/bin/python3 -u -m http.server 8080 --bind 127.0.0.1 --directory " + d + "/pac > " + d +
        "/pac-server.log 2>&1 &\nhelpers=\"$helpers $!\"\n"
        "/usr/bin/python3 " +
        std::string(VEYRA_SOURCE_DIR) + "/tests/apps/veyrad/connect_proxy.py 3128 " + d + "/proxy-requests.log > " + d +
        "/proxy.log 2>&1 &\nhelpers=\"$helpers $!\"\n"
        "for i in $(seq 200); do grep -q 'Serving HTTP' " +
        d + "/pac-server.log && grep -q PORT " + d + "/proxy.log && break; sleep 0.05; done\n";

    EXPECT_EQ(RunWithCloud("127.0.0.1:tokenpac", prefix + "/sbin/veyrad", prelude), 0)
        << ReadFileText(m_cloud / "veyrad.out") << ReadFileText(m_cloud / "netns.log");
    EXPECT_EQ(CustomerIdFile(), R"({"customerId":"6544","tolkenv":""})");
    // The script was fetched, and the request went through the proxy it named.
    EXPECT_NE(ReadFileText(m_cloud / "pac-server.log").find("GET /proxy.pac"), std::string::npos)
        << ReadFileText(m_cloud / "pac-server.log");
    EXPECT_EQ(ReadFileText(m_cloud / "proxy-requests.log"), "CONNECT 127.0.0.1:443 HTTP/1.1\n");
}

}  // namespace
}  // namespace veyra::launcher::test
