/*
 * Checks the small XML document that names the user a tunnel is set up for. The name comes either
 * from a UserInfo record, optionally prefixed with the machine's workgroup, or from an assigned
 * name passed in as text. The workgroup is read through a callable, so the tests supply their own
 * reader and don't depend on the machine, except in one loose check. Documents are compared byte
 * for byte, and those with special characters are also parsed by Python to show that escaping
 * keeps the name intact.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "support/TestSupport.h"
#include "util/userinfo_us/UserSignedOn.h"

namespace veyra::util {
namespace {

// Ends with the document's only line break; the root element follows with no white space between
// the tags.
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Makes a reader that leaves its output alone and returns false when not readable. The arguments
// are captured by copy, so the reader may outlive them.
MachineDomainReader Workgroup(bool readable, const std::string& workgroup) {
    return [readable, workgroup](std::string& out) {
        if (readable) out = workgroup;
        return readable;
    };
}

std::shared_ptr<UserInfo> User(const std::string& name) { return std::make_shared<UserInfo>(7, "", name, name, true); }

// Each document as python3's XML parser reads it, one JSON line per document: the root tag, its
// children's tags and the user-name text (null for an empty element). One interpreter for all.
std::vector<std::string> ParseWithPython(const std::vector<std::string>& documents) {
    test::TempDir dir;
    std::string paths;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const std::string path = dir / ("uso" + std::to_string(i) + ".xml");
        test::WriteFile(path, documents[i]);
        paths += " " + test::ShellQuote(path);
    }
    const std::string script =
        "import json,sys,xml.etree.ElementTree as ET\n"
        "for p in sys.argv[1:]:\n"
        "    root=ET.parse(p).getroot()\n"
        "    print(json.dumps({'root':root.tag,'children':[c.tag for c in root],"
        "'name':root.find('user-name').text}))\n";
    // A document that is not well formed makes Python stop with an exception, which shows as a
    // nonzero exit code and as missing lines.
    const auto result = test::RunCommand("python3 -c " + test::ShellQuote(script) + paths);
    EXPECT_EQ(result.exitCode, 0);
    std::vector<std::string> lines;
    std::istringstream stream(result.output);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Has to repeat the key order and the spacing of json.dumps exactly. The argument is JSON already:
// a name brings its own quotes, while null comes without them.
std::string Parsed(const std::string& nameJson) {
    return "{\"root\": \"UserSignedOn\", \"children\": [\"user-name\"], \"name\": " + nameJson + "}";
}

class UserSignedOnTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::SetTraceSink(&m_log);
        logging::TraceEnabled() = true;
    }
    void TearDown() override {
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
    }
    platform::RecordingSystemLog m_log;
};

TEST_F(UserSignedOnTest, DocumentForBobIsExact) {
    std::string document;
    GetUserSignedOnXML(*User("bob"), document, kNameFormPlain, Workgroup(true, "WORKGROUP"));
    EXPECT_EQ(document, std::string(kDeclaration) + "<UserSignedOn><user-name>bob</user-name></UserSignedOn>");
    EXPECT_EQ(std::count(document.begin(), document.end(), '\n'), 1);
    EXPECT_EQ(m_log.LinesContaining("Establishing tunnel for user bob").size(), 1u);
}

TEST_F(UserSignedOnTest, NameFormsAndWorkgroup) {
    // The prefix appears only when the qualified form is asked for, the reader succeeds and the
    // workgroup is not empty. Form 3 gives the plain name, like kNameFormPlain.
    const struct {
        int nameForm;
        bool readable;
        std::string workgroup;
        std::string expected;
    } cases[] = {
        {kNameFormWorkgroupQualified, true, "WORKGROUP", "WORKGROUP\\bob"},
        {kNameFormPlain, true, "WORKGROUP", "bob"},
        {3, true, "WORKGROUP", "bob"},
        {kNameFormWorkgroupQualified, true, "", "bob"},
        {kNameFormWorkgroupQualified, false, "WORKGROUP", "bob"},
    };
    for (const auto& c : cases) {
        const auto user = User("bob");
        EXPECT_EQ(GetDomainQualifiedUserName(*user, c.nameForm, Workgroup(c.readable, c.workgroup)), c.expected)
            << c.nameForm << " " << c.readable << " " << c.workgroup;
        std::string document;
        GetUserSignedOnXML(*user, document, c.nameForm, Workgroup(c.readable, c.workgroup));
        EXPECT_EQ(document,
                  std::string(kDeclaration) + "<UserSignedOn><user-name>" + c.expected + "</user-name></UserSignedOn>");
        EXPECT_EQ(m_log.LinesContaining("Establishing tunnel for user " + c.expected).size(), 1u);
        // Four cases expect plain bob, so without this the second of them would already find two
        // matching lines.
        m_log.Clear();
    }
    // The machine's own workgroup reader answers without failing the document.
    std::string document;
    // Without a reader argument the outcome depends on the machine, so only the end of the
    // document is checked, which is the same with or without a prefix.
    GetUserSignedOnXML(*User("bob"), document, kNameFormWorkgroupQualified);
    EXPECT_NE(document.find("bob</user-name></UserSignedOn>"), std::string::npos);
}

TEST_F(UserSignedOnTest, SpecialCharactersAreEscapedAndParseBack) {
    // In a name of two spaces only the first becomes a character reference, and both survive
    // parsing. An empty name gives a self-closed element, whose text Python reports as None and
    // JSON as null.
    const struct {
        std::string name;
        std::string element;  // as written in the document
        std::string parsed;   // JSON text of the name python reads back
    } cases[] = {
        {"bob", "<user-name>bob</user-name>", "\"bob\""},
        {"a&b", "<user-name>a&amp;b</user-name>", "\"a&b\""},
        {"a<b>c", "<user-name>a&lt;b&gt;c</user-name>", "\"a<b>c\""},
        {"o'neil \"x\"", "<user-name>o&apos;neil &quot;x&quot;</user-name>", "\"o'neil \\\"x\\\"\""},
        {"  ", "<user-name>&#32; </user-name>", "\"  \""},
        {"", "<user-name/>", "null"},
        {"J\xC3\xBCrgen", "<user-name>J\xC3\xBCrgen</user-name>", "\"J\\u00fcrgen\""},
        {"CORP\\bob", "<user-name>CORP\\bob</user-name>", "\"CORP\\\\bob\""},
    };
    std::vector<std::string> documents;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        std::string document;
        GetUserSignedOnXML(*User(c.name), document, kNameFormPlain, Workgroup(false, ""));
        EXPECT_EQ(document, std::string(kDeclaration) + "<UserSignedOn>" + c.element + "</UserSignedOn>") << c.name;
        // Both lists grow in step, because the Python results are matched to the expected ones by
        // position after the loop.
        documents.push_back(document);
        expected.push_back(Parsed(c.parsed));
    }
    EXPECT_EQ(ParseWithPython(documents), expected);
}

TEST_F(UserSignedOnTest, AssignedUserNameIsTakenUnchanged) {
    std::string document = "previous";
    // Old content shows that the function replaces the string and does not append to it.
    GetUsoXMLForAssignedUser(document, "carol@example.com");
    EXPECT_EQ(document,
              std::string(kDeclaration) + "<UserSignedOn><user-name>carol@example.com</user-name></UserSignedOn>");
    EXPECT_EQ(m_log.LinesContaining("Establishing tunnel for user carol@example.com").size(), 1u);
}

}  // namespace
}  // namespace veyra::util
