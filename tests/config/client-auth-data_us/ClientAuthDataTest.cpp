// The client-authentication request document and the results of response documents.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "../ConfigTestFixture.h"
#include "config/ConfigStore.h"
#include "config/client-auth-data_us/ClientAuthData.h"

namespace veyra::config {
namespace {

class ClientAuthDataTest : public test::ConfigTestBase {
protected:
    // Call this before asking for a request: with no customer ID stored, GetClientAuthRequestXML
    // leaves its output alone. A failed ASSERT_TRUE returns from this helper only, so the calling
    // test still runs on.
    void MakeStore(uint32_t customerId) {
        ConfigStore store(true, 0);
        store.SetCustomerID(customerId);
        store.WriteByte(61, 0);  // the machine ID is the UUID text of its 16 bytes
        ASSERT_TRUE(store.Commit());
    }
    // Checks the document with python's ElementTree and prints "tag|text|attributes" per element.
    std::string Elements(const std::string& xml) {
        const std::string file = m_root.Path().string() + "/req.xml";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before python opens it.
        std::ofstream(file) << xml;
        const std::string command =
            "python3 -c \"import sys,xml.etree.ElementTree as E;r=E.parse(sys.argv[1]).getroot();"
            "[print(e.tag+'|'+(e.text or '')+'|'+','.join(k+'='+v for k,v in e.attrib.items())) for e in r.iter()]\" " +
            file;
        std::string out;
        FILE* pipe = ::popen(command.c_str(), "r");
        // A line longer than 511 characters arrives in pieces, which the appends join again.
        char buffer[512];
        while (pipe && std::fgets(buffer, sizeof(buffer), pipe)) out += buffer;
        if (pipe) {
            // Python exits with a nonzero status when the parse raises, so a document that is not
            // well formed fails the test here.
            EXPECT_EQ(::pclose(pipe), 0);
        }
        return out;
    }
};

TEST_F(ClientAuthDataTest, RequestIsOneLineOfValidXmlInOrder) {
    MakeStore(12345);
    ClientAuthData data;
    std::string request;
    data.GetClientAuthRequestXML("veyr-agent", "", "", "", "10.1.2.3", request);
    // rfind with position 0 can match only at the start, so this is a prefix check.
    ASSERT_EQ(request.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", 0), 0U) << request;
    // The declaration has 38 characters, so its newline is at index 38 and the body starts at 39.
    // Searching from 40 therefore finds a newline only if the body itself is broken over lines.
    EXPECT_EQ(request.find('\n', 40), std::string::npos) << request;
    const std::string elements = Elements(request);
    // Elements prints in document order, so one search text that spans several lines checks both
    // the order of the elements and that nothing stands between them.
    EXPECT_NE(
        elements.find("ClientAuthRequest||\ncustomer-id|12345|\nmachine-id|" + GetConfigValue("machineID", "") + "|"),
        std::string::npos)
        << elements;
    EXPECT_NE(elements.find("client-ip|10.1.2.3|"), std::string::npos);
    EXPECT_NE(elements.find("auth-protocol-versions||\nauth-protocol-version|1|"), std::string::npos);
    EXPECT_NE(elements.find("os-info||architecture=" + data.Architecture() + ",name=macOS,version=" + data.OsVersion()),
              std::string::npos)
        << elements;
    EXPECT_NE(elements.find("client-sw-version|"), std::string::npos);
    // The access type and both tokens were passed as empty strings: their elements are left out,
    // not sent empty.
    EXPECT_EQ(elements.find("bearer-token"), std::string::npos);
    EXPECT_EQ(elements.find("agent-session-token"), std::string::npos);
    EXPECT_EQ(elements.find("access-type"), std::string::npos);
    EXPECT_EQ(elements.find("geo"), std::string::npos);
    EXPECT_FALSE(data.MachineName().empty());
}

// People read the machine's own system in the diagnostic log; the request keeps the code the service knows.
TEST_F(ClientAuthDataTest, LogNamesTheMachinesOwnSystemAndTheRequestKeepsTheServiceCode) {
    m_machine->SetOsDescription(platform::OsDescription{"Debian GNU/Linux", "12"});
    m_machine->SetOsVersion(platform::OsVersion{12, 0, 0});
    MakeStore(12345);
    ClientAuthData data;
    std::string request;
    data.GetClientAuthRequestXML("veyr-agent", "", "", "", "10.1.2.3", request);
    EXPECT_NE(Elements(request).find("os-info||architecture=" + data.Architecture() + ",name=macOS,version=12.0.0"),
              std::string::npos);
    logging::DiagnosticLogUS::Shutdown();  // writes what is queued
    std::string log;
    // Only the prefix of the log's file name is relied on, and the text of each matching file is
    // joined before the search.
    for (const auto& entry : std::filesystem::directory_iterator(m_root.Path()))
        if (entry.path().filename().string().rfind("veyr-agent-log-", 0) == 0)
            log += veyra::test::ReadFile(entry.path());
    EXPECT_NE(log.find("]: Debian GNU/Linux " + data.Architecture() + " 12  machine name: "), std::string::npos) << log;
    // The request does contain name=macOS, so this also shows that the request's system name does
    // not reach the log.
    EXPECT_EQ(log.find("macOS"), std::string::npos) << log;
}

TEST_F(ClientAuthDataTest, TokensAreSentButNeverTraced) {
    MakeStore(777);
    ClientAuthData data;
    std::string request;
    data.GetClientAuthRequestXML("veyr-agent", "full", "bearer-SECRET-1", "session-SECRET-2", "10.0.0.1", request);
    const std::string elements = Elements(request);
    EXPECT_NE(elements.find("bearer-token|bearer-SECRET-1|"), std::string::npos) << elements;
    EXPECT_NE(elements.find("agent-session-token|session-SECRET-2|"), std::string::npos);
    EXPECT_NE(elements.find("access-type|full|"), std::string::npos);
    // The request must be traced at all, otherwise finding no token in the trace would prove
    // nothing. Both tokens contain SECRET, so one search covers them.
    EXPECT_GE(Traced("CARequest:"), 1U);
    EXPECT_EQ(Traced("SECRET"), 0U);
}

TEST_F(ClientAuthDataTest, UnsetCustomerLeavesOutputUntouched) {
    // MakeStore is not called here, so the customer ID still has its default value.
    ClientAuthData data;
    std::string request = "unchanged";
    data.GetClientAuthRequestXML("veyr-agent", "", "", "", "10.0.0.1", request);
    // A caller that passes in a filled string gets the old text back, so the string alone does not
    // tell it that no request was built.
    EXPECT_EQ(request, "unchanged");
    EXPECT_GE(Traced("customer id is default value"), 1U);
}

struct ResponseCase {
    const char* xml;
    ClientAuthResult result;
    const char* info;
};

TEST_F(ClientAuthDataTest, ResponsesGiveTheirResults) {
    // The status is compared without regard to case but with its spaces: "success" succeeds and
    // "SUCCESS " is denied. An unlisted status such as BLOCK, or no result element at all, also
    // ends in a denial.
    const ResponseCase cases[] = {
        {"<ClientAuthResponse><result status=\"SUCCESS\"/><auth-protocol-version>1</auth-protocol-version>"
         "</ClientAuthResponse>",
         eCASuccess, ""},
        {"<ClientAuthResponse><result status=\"success\"/></ClientAuthResponse>", eCASuccess, ""},
        {"<ClientAuthResponse><result status=\"SUCCESS \"/></ClientAuthResponse>", eCADeny, ""},
        {"<ClientAuthResponse><result status=\"DENY\" info=\"no licence\"/></ClientAuthResponse>", eCADeny,
         "no licence"},
        {"<ClientAuthResponse><result status=\"BLOCK\"/></ClientAuthResponse>", eCADeny, ""},
        {"<ClientAuthResponse><result status=\"RETRY\" info=\"busy\"/></ClientAuthResponse>", eCARetry, "busy"},
        {"<ClientAuthResponse><result status=\"Passive\"/></ClientAuthResponse>", eCAPassive, ""},
        {"<ClientAuthResponse><result status=\"ERROR\" info=\"x\"/></ClientAuthResponse>", eCAError, "x"},
        {"<ClientAuthResponse><other/></ClientAuthResponse>", eCADeny, ""},
    };
    // One object serves all cases, so a leftover would show: the info "no licence" from the DENY
    // case must be gone when BLOCK, which has no info, comes next.
    ClientAuthData data;
    for (const auto& c : cases) {
        std::stringstream response(c.xml);
        EXPECT_EQ(data.HandleClientAuthResponse(response, 3, "alice"), c.result) << c.xml;
        EXPECT_EQ(data.GetLastResult(), c.result) << c.xml;
        EXPECT_EQ(data.GetStatusInfo(), c.info) << c.xml;
    }
}

TEST_F(ClientAuthDataTest, StatusTextCarriesInfo) {
    ClientAuthData data;
    boost::property_tree::ptree tree;
    // Property trees keep an element's attributes under the child key <xmlattr>, so this stands
    // for a result element with a status attribute inside R.
    tree.put("R.result.<xmlattr>.status", "RETRY");
    tree.put("R.result.<xmlattr>.info", "busy");
    std::string info;
    std::string status;
    EXPECT_EQ(ClientAuthData::ParseStatusInfo(tree, "R", info, status), eCARetry);
    EXPECT_EQ(info, "busy");
    EXPECT_EQ(status, "status:RETRY-busy");
    boost::property_tree::ptree empty;
    // info and status still hold the first call's texts, so this also shows that a tree without a
    // result overwrites both.
    EXPECT_EQ(ClientAuthData::ParseStatusInfo(empty, "R", info, status), eCADeny);
    EXPECT_EQ(info, "");
    EXPECT_EQ(status, "-default-");
}

TEST_F(ClientAuthDataTest, MalformedResponseDeniesAndKeepsLastResult) {
    ClientAuthData data;
    std::stringstream good("<ClientAuthResponse><result status=\"PASSIVE\"/></ClientAuthResponse>");
    // Passive differs from the denial returned below, so the later check can tell a kept result
    // from a new one.
    ASSERT_EQ(data.HandleClientAuthResponse(good, 1, "u"), eCAPassive);
    std::stringstream bad("<ClientAuthResponse><result");
    EXPECT_EQ(data.HandleClientAuthResponse(bad, 1, "u"), eCADeny);
    // The denial is only returned, not stored, while the status info does change. A caller that
    // needs the outcome of a bad document must use the return value.
    EXPECT_EQ(data.GetLastResult(), eCAPassive);
    EXPECT_EQ(data.GetStatusInfo(), "Invalid XML received for client auth response.");
}

// A hostile answer of 700 KB nested elements is refused like a malformed one; it never reaches the
// recursive reader (which would overflow the stack). Run in a child so that a crash fails the test.
TEST_F(ClientAuthDataTest, DeeplyNestedHugeResponseIsRefusedWithoutParsing) {
    // In this style the child runs the test binary again from the start up to the death test
    // instead of continuing from a fork, so the strings below are built in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The status says SUCCESS, so a denial can come only from refusing the document. Each pair of
    // tags takes 7 bytes, which makes 102400 levels in 700 KB.
    std::string nested = "<ClientAuthResponse><result status=\"SUCCESS\"/>";
    for (int i = 0; i < 700 * 1024 / 7; ++i) nested += "<a>";
    for (int i = 0; i < 700 * 1024 / 7; ++i) nested += "</a>";
    nested += "</ClientAuthResponse>";
    // Forty levels make a document of only a few hundred bytes, so its refusal shows that depth
    // counts and not size alone.
    std::string bounded = "<ClientAuthResponse><result status=\"SUCCESS\"/>";
    for (int i = 0; i < 40; ++i) bounded += "<a>";
    for (int i = 0; i < 40; ++i) bounded += "</a>";
    bounded += "</ClientAuthResponse>";
    // Failed expectations in the child would not reach the parent, so the child gathers its checks
    // in ok and reports them as its exit code. A stack overflow ends it by a signal, which does
    // not match exit code 0.
    EXPECT_EXIT(
        {
            ClientAuthData data;
            std::stringstream good("<ClientAuthResponse><result status=\"PASSIVE\"/></ClientAuthResponse>");
            bool ok = data.HandleClientAuthResponse(good, 1, "u") == eCAPassive;
            std::string deep;
            for (int i = 0; i < 100000; ++i) deep += "<a>";
            for (const std::string* text : {&nested, &bounded, &deep}) {
                std::stringstream response(*text);
                // Once ok is false the remaining texts are not handled. Each one must leave the
                // earlier passive result in place.
                ok = ok && data.HandleClientAuthResponse(response, 1, "u") == eCADeny &&
                     data.GetStatusInfo() == "Invalid XML received for client auth response." &&
                     data.GetLastResult() == eCAPassive;
            }
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veyra::config
