// The lookup answer, error document and cache texts, member by member.
#include <gtest/gtest.h>

#include <sstream>

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "tests/util/http_us/PeerProcess.h"
#include "util/ip_us/IpAddr.h"
#include "veyra_us/tolk-comm/TolkResponseFormat.h"

namespace veyra {
namespace {

// Captures trace lines along with the parsed values, because a bad member shows up only in the
// trace while the parse as a whole still succeeds.
class ResponseFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::SetTraceSink(&m_sink);
        logging::TraceEnabled() = true;
    }
    void TearDown() override {
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
    }
    // The targets are returned even after a failure, so a test can check that nothing was filled
    // in. The default context has tamper protection on, which EdgeCases relies on for plain http
    // URLs.
    TolkParseTargets Parse(const std::string& text, boost::system::error_code* error = nullptr) {
        TolkParseTargets targets;
        const auto ec = ParseTolkString(text, targets, {});
        if (error) *error = ec;
        return targets;
    }
    // Counts from the start of the test or from the last Clear, so a test that expects exact
    // numbers after earlier parses has to clear the sink first.
    size_t Lines(const std::string& text) { return m_sink.LinesContaining(text).size(); }

    platform::RecordingSystemLog m_sink;
};

std::string Fixture(const std::string& name) {
    // The path starts from a build-time constant, so the tests don't depend on the working
    // directory.
    return test::ReadFileText(std::string(VEYRA_SOURCE_DIR) + "/tests/veyra_us/tolk-comm/fixtures/" + name);
}

TEST_F(ResponseFormatTest, FullAnswerFieldByField) {
    boost::system::error_code ec;
    const TolkParseTargets t = Parse(Fixture("answer_full.json"), &ec);
    ASSERT_FALSE(ec);

    // Connect list: the bad address is dropped, an empty name becomes UNK(address).
    ASSERT_EQ(t.connectList.size(), 2u);
    EXPECT_EQ(t.connectList[0].name, "dp-ams-1");
    EXPECT_EQ(util::IP::IpAddrToString(t.connectList[0].address), "192.0.2.10");
    EXPECT_EQ(t.connectList[0].host, "ams1.example.invalid");
    EXPECT_EQ(t.connectList[0].dc, "AMS");
    EXPECT_EQ(t.connectList[0].accel, "a1");
    EXPECT_EQ(t.connectList[0].isOverride, 0);
    EXPECT_EQ(t.connectList[1].name, "UNK(2001:db8::5)");
    EXPECT_FALSE(t.connectList[1].host.has_value());
    EXPECT_FALSE(t.connectList[1].dc.has_value());
    // A bad address costs only its own entry and one trace line; the rest of the list is kept.
    EXPECT_EQ(Lines("Unable to parse string not-an-address into an IP address"), 1u);

    // Disabled agents, forward ports (range checked later, by the client), geo, speed test.
    ASSERT_EQ(t.disabledAgents.size(), 2u);
    EXPECT_EQ(t.disabledAgents.at("machine-1"), util::ParseIsoUtcTime(std::string("2098-06-30T12:30:45Z")));
    // 70000 is above the highest port, 65535, and still comes through.
    EXPECT_EQ(t.forwardPorts, (std::vector<uint32_t>{80, 8080, 70000}));
    ASSERT_TRUE(t.geo);
    EXPECT_EQ(t.geo->countryCode, "NL");
    EXPECT_EQ(t.geo->regionCode, "NH");
    EXPECT_FALSE(t.geo->city.has_value());
    ASSERT_TRUE(t.speedtest);
    EXPECT_EQ(t.speedtest->value, 30u);
    EXPECT_EQ(t.speedtest->text, "speed-secret-1");

    // sysConfig: only the MAC item, trimmed; disable reasons.
    EXPECT_EQ(t.properties.at("latestVeyraVersion"), "2.0.2");
    EXPECT_EQ(t.properties.at("latestVeyraUrl"), "https://u.example.invalid/m.pkg");
    EXPECT_EQ(t.properties.at("latestVeyraSha256"), "bb");
    EXPECT_EQ(t.properties.at("latestVeyraForceUpdate"), "true");
    ASSERT_TRUE(t.disableReasons);
    EXPECT_EQ(*t.disableReasons, (std::vector<std::string>{"Vacation", "Travel"}));

    // Properties: texts, bools and integers; a double and a time-form text are dropped; the
    // inner document wins over members that sort before "unparsedProperties".
    EXPECT_EQ(t.properties.at("cloudProxy"), "cp.example.invalid:8080");
    EXPECT_EQ(t.properties.at("enableAccelerationProxy"), "true");
    EXPECT_EQ(t.properties.at("promptForUpdate"), "false");
    EXPECT_EQ(t.properties.at("throughputEventFrequency"), "10");
    EXPECT_EQ(t.properties.count("throughputEventResolution"), 0u);
    EXPECT_EQ(t.properties.count("reason"), 0u);
    EXPECT_EQ(t.properties.at("siteID"), "inner-site");
    EXPECT_EQ(t.properties.at("webview2InstallerDownloadUrl"), "https://w.example.invalid");
    EXPECT_EQ(t.properties.at("zzz"), "after-unparsed");
    EXPECT_EQ(t.properties.at("opMode"), "ACTIVE");
    EXPECT_EQ(t.properties.at("egressIP"), "198.51.100.7");

    // Secrets never become properties.
    EXPECT_EQ(t.properties.count("bt"), 0u);
    EXPECT_EQ(t.properties.count("et"), 0u);
    EXPECT_EQ(t.properties.count("uninstallToken"), 0u);
    EXPECT_EQ(t.bearerToken, "bearer-secret-2");
    EXPECT_EQ(t.enrollmentToken, "enroll-secret-1");
    EXPECT_EQ(t.uninstallToken, (std::vector<std::string>{"hash-secret", "salt-secret"}));
    // Searching for the prefix alone finds a secret whatever number follows it, so each numbered
    // variant in the fixture is covered.
    for (const auto& line : m_sink.Lines())
        for (const char* secret : {"bearer-secret", "enroll-secret", "hash-secret", "salt-secret", "speed-secret"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(ResponseFormatTest, MaskingHidesEverySecretAtAnyDepth) {
    const std::string masked = MaskTolkText(Fixture("answer_full.json"));
    for (const char* secret : {"bearer-secret", "enroll-secret", "hash-secret", "salt-secret", "speed-secret"})
        EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
    // Ordinary values must stay readable, including those inside the inner document; otherwise
    // masking everything would pass too.
    EXPECT_NE(masked.find("dp-ams-1"), std::string::npos);
    EXPECT_NE(masked.find("inner-site"), std::string::npos);
    // Text that can't be parsed can't be masked member by member, so only its size is given: the
    // nine characters from the brace to the x.
    EXPECT_EQ(MaskTolkText("{\"bt\": \"x"), "<9 bytes>");
    // The outer document is valid here, but the inner one lacks its closing brace. Its secret must
    // be hidden all the same.
    EXPECT_EQ(MaskTolkText("{\"unparsedProperties\": \"{\\\"et\\\": \\\"s3cr3t\\\"\"}").find("s3cr3t"),
              std::string::npos);
}

TEST_F(ResponseFormatTest, WholeDocumentFailures) {
    struct Case {
        const char* text;
    } cases[] = {
        {""}, {"[]"}, {"\"text\""}, {"{"}, {"{\"a\": 1,}"}, {"{\"a\": 18446744073709551615}"}, {"{/*c*/\"a\":1}"}};
    for (const auto& c : cases) {
        boost::system::error_code ec;
        const auto t = Parse(c.text, &ec);
        EXPECT_EQ(ec, boost::system::error_code(EINVAL, boost::system::generic_category())) << c.text;
        // Nothing may be kept from the part before the error, as with the member a in front of the
        // trailing comma.
        EXPECT_TRUE(t.properties.empty()) << c.text;
    }
    // Each case logs the failure exactly once, so the number of lines equals the number of cases.
    EXPECT_EQ(Lines("Error: Parsing the Tolk string"), std::size(cases));
    // Nesting deeper than 32 levels fails too.
    std::string deep = "{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}";
    boost::system::error_code ec;
    Parse(deep, &ec);
    EXPECT_TRUE(ec);
}

// A member of the wrong form is logged under its top-level key and skipped, while the document
// still parses without error. A null connectList counts as absent and logs nothing.
TEST_F(ResponseFormatTest, MemberRulesAndTheirFailures) {
    struct Case {
        std::string text;
        std::string errorKey;  // the member that fails, or empty
    } cases[] = {
        {R"({"connectList": {"name":"x"}})", "connectList"},
        {R"({"connectList": [{"name": null, "IP": "10.0.0.1"}]})", "connectList"},
        {R"({"connectList": null})", ""},
        {R"({"sysConfig": {"clientConfig": null}})", "sysConfig"},
        {R"({"sysConfig": {"veyraConfig": [{"force": "yes"}]}})", "sysConfig"},
        {R"({"geo": [1]})", "geo"},
        {R"({"disabledAgents": {"m": "2024-02-30T00:00:00Z"}})", "disabledAgents"},
        {R"({"disabledAgents": {"m": 5}})", "disabledAgents"},
        {R"({"forwardPorts": [80, -1]})", "forwardPorts"},
        {R"({"forwardPorts": [4294967296]})", "forwardPorts"},
        {R"({"uninstallToken": ["a", 1]})", "uninstallToken"},
        {R"({"runSpeedtest": {"delayInSeconds": -1}})", "runSpeedtest"},
        {R"({"runSpeedtest": {"token": null}})", "runSpeedtest"},
        {R"({"unparsedProperties": 5})", "unparsedProperties"},
    };
    for (const auto& c : cases) {
        // Each case expects a count of its own, so lines from the case before must go.
        m_sink.Clear();
        boost::system::error_code ec;
        const auto t = Parse(c.text, &ec);
        EXPECT_FALSE(ec) << c.text;
        EXPECT_EQ(Lines("Error parsing value for key " + c.errorKey + " ("), c.errorKey.empty() ? 0u : 1u) << c.text;
        // A failing member leaves nothing half done: [80, -1] yields no ports at all, not the 80
        // that came before the bad value. 4294967296 is one more than 32 unsigned bits can hold.
        EXPECT_TRUE(t.connectList.empty() && t.forwardPorts.empty() && !t.geo && !t.disableReasons) << c.text;
    }
}

TEST_F(ResponseFormatTest, EdgeCases) {
    // An empty object fills nothing.
    boost::system::error_code ec;
    auto t = Parse("{}", &ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(t.properties.empty());

    // Empty connect list and a list with no usable address both log "Empty connect list".
    Parse(R"({"connectList": []})");
    Parse(R"({"connectList": [{"name": "a", "IP": "word"}]})");
    // One line from each of the two parses: dropping the last usable entry counts the same as
    // receiving none.
    EXPECT_EQ(Lines("Empty connect list"), 2u);

    // A reason that only looks like a date is text; a real time stamp is dropped.
    t = Parse(R"({"reason": "2024-05-01 10:00:00Z", "other": "2024-05-01T10:00:00Z", "n": -12})");
    // The T between date and time is what makes the difference; with a space the value is plain
    // text. The integer below is stored as its decimal text.
    EXPECT_EQ(t.properties.at("reason"), "2024-05-01 10:00:00Z");
    EXPECT_EQ(t.properties.count("other"), 0u);
    EXPECT_EQ(t.properties.at("n"), "-12");

    // A top-level null does not clear an inner value.
    t = Parse(R"({"opMode": null, "unparsedProperties": "{\"opMode\": \"PASSIVE\"}"})");
    EXPECT_EQ(t.properties.at("opMode"), "PASSIVE");
    // Members after "unparsedProperties" win over the inner ones.
    t = Parse(R"({"zeta": "outer", "unparsedProperties": "{\"zeta\": \"inner\", \"alpha\": \"inner\"}",
                  "alpha": "outer"})");
    // What counts is the order of the key names, not the place in the text. "zeta" is written
    // first but sorts after "unparsedProperties", so the outer value wins; "alpha" is written last
    // but sorts before it, so the inner value wins.
    EXPECT_EQ(t.properties.at("zeta"), "outer");
    EXPECT_EQ(t.properties.at("alpha"), "inner");
    // An inner text that is no object logs the inner failure only.
    m_sink.Clear();
    t = Parse(R"({"unparsedProperties": "not json", "x": "y"})", &ec);
    EXPECT_FALSE(ec);
    // The broken inner text doesn't stop the members after it.
    EXPECT_EQ(t.properties.at("x"), "y");
    EXPECT_EQ(Lines("Error: Parsing the Tolk string"), 1u);

    // Two MAC items: the later overwrites what it sets; a WIN item is ignored here.
    t = Parse(R"({"sysConfig": {"veyraConfig": [
        {"version": "1", "url": "https://a/1", "sha256": "s1", "osType": "MAC", "force": true},
        {"version": "2", "url": "http://a/2", "sha256": "s2", "osType": "MAC"},
        {"version": "3", "url": "https://a/3", "sha256": "s3", "osType": "WIN"}]}})");
    // The result is put together from both MAC items: the version comes from the second, the URL
    // from the first because the second one is refused, and the force flag from the first because
    // the second has none.
    EXPECT_EQ(t.properties.at("latestVeyraVersion"), "2");
    EXPECT_EQ(t.properties.at("latestVeyraUrl"), "https://a/1");  // plain http refused under tamper protection
    EXPECT_EQ(t.properties.at("latestVeyraForceUpdate"), "true");
    EXPECT_EQ(Lines("Updater download url not https  url:http://a/2"), 1u);
    // The same plain http URL is accepted once tamper protection is off, so the refusal above
    // depends on the context and not on the URL alone.
    TolkParseTargets open;
    TolkParseContext noTamper;
    noTamper.tamperProtection = false;
    ASSERT_FALSE(ParseTolkString(
        R"({"sysConfig": {"veyraConfig": [{"version": "2", "url": "http://a/2", "sha256": "s", "osType": "MAC"}]}})",
        open, noTamper));
    EXPECT_EQ(open.properties.at("latestVeyraUrl"), "http://a/2");
    t = Parse(
        R"({"sysConfig": {"veyraConfig": [{"version": "", "url": "https://a", "sha256": "s", "osType": "MAC"}]}})");
    // An empty version makes the whole item unusable, and no version property is set.
    EXPECT_EQ(t.properties.count("latestVeyraVersion"), 0u);
    EXPECT_EQ(Lines("LVI had empty values"), 1u);

    // Uninstall token is kept as received (the client applies it).
    EXPECT_EQ(Parse(R"({"uninstallToken": []})").uninstallToken, std::vector<std::string>{});
    EXPECT_EQ(Parse(R"({"uninstallToken": ["one"]})").uninstallToken, std::vector<std::string>{"one"});
}

TEST_F(ResponseFormatTest, TimeStamps) {
    struct Case {
        const char* text;
        // February 29 follows the Gregorian rule: 2000 is divisible by 400 and is a leap year,
        // 1900 is divisible only by 100 and isn't. The later cases refuse hour 24, minute 60, a
        // missing Z, trailing text and fractions of a second.
        bool ok;
    } cases[] = {{"2024-02-29T23:59:59Z", true},   {"2023-02-29T00:00:00Z", false},  {"2000-02-29T00:00:00Z", true},
                 {"1900-02-29T00:00:00Z", false},  {"2024-13-01T00:00:00Z", false},  {"2024-04-31T00:00:00Z", false},
                 {"2024-01-01T24:00:00Z", false},  {"2024-01-01T00:60:00Z", false},  {"2024-01-01T00:00:00", false},
                 {"2024-01-01T00:00:00Zx", false}, {"2024-01-01T00:00:00.5Z", false}};
    for (const auto& c : cases) {
        bool ok = true;
        try {
            util::ParseIsoUtcTime(std::string(c.text));
        } catch (const std::invalid_argument&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.ok) << c.text;
    }
    // One day and one second after the epoch: 86400 + 1.
    EXPECT_EQ(util::ParseIsoUtcTime(std::string("1970-01-02T00:00:01Z")).time_since_epoch(),
              std::chrono::seconds(86401));
}

TEST_F(ResponseFormatTest, ErrorDocument) {
    // The unknown member x is ignored, and in the empty object below a missing code reads as 0.
    const auto e = util::json::ErrorResponseFromString(R"({"code": 401, "type": "AUTH", "message": "bad", "x": 1})");
    EXPECT_EQ(e.code, 401);
    EXPECT_EQ(e.type, "AUTH");
    EXPECT_EQ(e.message, "bad");
    EXPECT_EQ(util::json::ErrorResponseFromString("{}").code, 0);
    for (const char* bad :
         {R"({"code": 2147483648})", R"({"code": null})", R"({"type": 5})", "[]", "", R"({"code": 1.5})"})
        EXPECT_ANY_THROW(util::json::ErrorResponseFromString(bad)) << bad;
}

TEST_F(ResponseFormatTest, CacheTextsRoundTrip) {
    std::vector<TolkConnectListEntry> entries{{"a", "10.0.0.1", "h", std::nullopt, "x"},
                                              {"b", "2001:db8::1", std::nullopt, "dc", std::nullopt}};
    std::string text;
    // With false, unset optional members are left out of the text; with true, they are written as
    // null. Both forms must read back to the same entries.
    ASSERT_FALSE(util::json::ToString(entries, false, text));
    EXPECT_EQ(text,
              R"([{"name":"a","IP":"10.0.0.1","host":"h","accel":"x"},{"name":"b","IP":"2001:db8::1","dc":"dc"}])");
    EXPECT_EQ(util::json::ConnectListFromString(text), entries);
    // The variable is used again, so the call has to replace the old text; two arrays in a row
    // would not read back.
    ASSERT_FALSE(util::json::ToString(entries, true, text));
    EXPECT_NE(text.find(R"("dc":null)"), std::string::npos);
    EXPECT_EQ(util::json::ConnectListFromString(text), entries);

    std::string reasons;
    // The quote inside the second reason checks that it is escaped on writing and restored on
    // reading.
    ASSERT_FALSE(util::json::ToString(std::vector<std::string>{"a", "b\"c"}, reasons));
    EXPECT_EQ(util::json::StringVectorFromString(reasons), (std::vector<std::string>{"a", "b\"c"}));
    EXPECT_ANY_THROW(util::json::StringVectorFromString("[1]"));
}

TEST_F(ResponseFormatTest, OsTypeText) {
    std::ostringstream out;
    // A value outside the named ones writes nothing, which is why the expected text ends in a
    // comma.
    out << eOsTypeWin << "," << eOsTypeMacos << "," << eOsTypeIos << "," << eOsTypeUnknown << ","
        << static_cast<OsType>(7);
    EXPECT_EQ(out.str(), "win,macos,ios,unknown,");
}

}  // namespace
}  // namespace veyra
