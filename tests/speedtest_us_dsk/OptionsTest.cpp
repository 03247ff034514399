// The command line: parsing and its checks, the file URL, the proxy, the token, the rate unit, the
// protection requirement and the equivalent cURL command.
#include <gtest/gtest.h>

#include <cstdlib>

#include "speedtest_us_dsk/SpeedTestOptions.h"

namespace veyra::speedtest {
namespace {

// Builds the command line as the tool receives it, with the program name and "--speedtest" in
// front, then parses and corrects it, so tests see the values after both steps. The argv pointers
// refer to the strings in `arguments`, which must not change once they are collected.
ProgramOptions Parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"veyrad", "--speedtest"});
    std::vector<const char*> argv;
    for (const auto& a : arguments) argv.push_back(a.c_str());
    ProgramOptions options = ParseProgramOptions(static_cast<int>(argv.size()), argv.data());
    GetSanitizedProgramOptions(options);
    return options;
}

// Returns the text of the exception thrown by `body`, or "" when it returns normally, so comparing
// with "" asserts success. An exception not derived from std::exception passes through and fails
// the test.
std::string Failure(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// Sets the token variable for one scope: null removes it, while "" leaves it set but empty. The
// destructor removes the variable and does not bring back an earlier value, so scopes must follow
// one another and not be nested.
class ScopedTokenVariable {
public:
    explicit ScopedTokenVariable(const char* value) {
        if (value)
            ::setenv(kTokenVariable, value, 1);
        else
            ::unsetenv(kTokenVariable);
    }
    ~ScopedTokenVariable() { ::unsetenv(kTokenVariable); }
};

TEST(SpeedTestOptions, ParsingChecksValuesAndCorrectsTheRunCount) {
    // Too many runs are lowered to 100 without an error, while 0 is left as it is.
    EXPECT_EQ(Parse({"-r", "500"}).values["num_runs"].as<U16>().value, 100);
    EXPECT_EQ(Parse({"-r", "0"}).values["num_runs"].as<U16>().value, 0);
    EXPECT_EQ(Parse({}).values["timeout"].as<U16>().value, 60);
    // 70000 does not fit the 16-bit value and -1 is negative; both must be refused and not wrapped
    // into a valid count.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"-r", "70000"}, {"-r", "-1"}, {"--timeout", "x"}, {"--nonsense"}, {"stray"}})
        EXPECT_NE(Failure([&] { Parse(bad); }), "") << bad[0];
    EXPECT_EQ(Failure([] { Parse({"-g", "us_east"}); }), "Invalid region (must contain only alphanumeric and hyphens)");
    EXPECT_EQ(Failure([] { Parse({"-g", "us-east1", "-s", "h"}); }), "Both `--server` and `--region` were specified");
    // With a file URL given, a region causes no failure.
    EXPECT_EQ(Failure([] { Parse({"-g", "us-east1", "-f", "http://h/f"}); }), "");
}

TEST(SpeedTestOptions, FileUrls) {
    struct Case {
        std::string text;
        std::string host;
        uint16_t port;
        std::string path;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"http://files.example/f?x=1", "files.example", 80, "/f?x=1", ""},
        {"host-1.a_b/f", "host-1.a_b", 80, "/f", ""},
        {"http://h:8080/x", "h", 8080, "/x", ""},
        {"h:8080", "h", 8080, "", ""},
        {"h:abc/x", "h", 0, "/x", ""},
        {"h:0/x", "h", 0, "/x", ""},
        {"https://h/f", "", 0, "",
         "You have specified a file download using the https protocol. Speedtest currently only supports http."},
        {"HTTP://h/f", "", 0, "",
         "You have specified a file download using the HTTP protocol. Speedtest currently only supports http."},
        {"http://host", "", 0, "", "No file path specified in the URL provided: http://host"},
        {"://h/f", "", 0, "", "Invalid URL provided"},
        {"http:///f", "", 0, "", "Invalid URL provided"},
        {"http://a host/f", "", 0, "", "Invalid URL provided"},
        {"http://h:/f", "", 0, "", "Invalid URL provided"},
        {"h:", "", 0, "", "Invalid URL provided"},
    };
    for (const auto& c : cases) {
        Url file;
        EXPECT_EQ(Failure([&] { file = ParseFileUrl(c.text); }), c.failure) << c.text;
        // When parsing throws, nothing is assigned to `file`, so its fields say nothing about the
        // case.
        if (!c.failure.empty()) continue;
        EXPECT_EQ(file.host, c.host) << c.text;
        EXPECT_EQ(file.port, c.port) << c.text;
        EXPECT_EQ(file.path, c.path) << c.text;
    }
}

TEST(SpeedTestOptions, ProxyValues) {
    // GetConnectionOptions also reads the token from the environment; removing it keeps these
    // cases independent of the shell that runs the tests.
    ScopedTokenVariable token(nullptr);
    EXPECT_EQ(ProxyToString(GetConnectionOptions(Parse({"-x", "proxy.lan:3128"}).values).proxy), "proxy.lan:3128");
    // The doubled colon is accepted and leaves no trace in the host or port.
    EXPECT_EQ(ProxyToString(GetConnectionOptions(Parse({"-x", "proxy.lan::3128"}).values).proxy), "proxy.lan:3128");
    EXPECT_EQ(ProxyToString(GetConnectionOptions(Parse({}).values).proxy), "");
    EXPECT_EQ(Failure([] {
                  GetConnectionOptions(Parse({"-x", "proxy.lan"}).values);
              }),
              "Invalid port number specified for the proxy: proxy.lan");
    EXPECT_EQ(Failure([] { GetConnectionOptions(Parse({"-x", "p:0"}).values); }), "A port number of 0 is invalid");
    // A port that is not a number reads as 0 and gets the message for 0, whereas a missing port
    // above has a message of its own that repeats the value.
    EXPECT_EQ(Failure([] { GetConnectionOptions(Parse({"-x", "p:http"}).values); }), "A port number of 0 is invalid");
    EXPECT_EQ(GetConnectionOptions(Parse({"--timeout", "7"}).values).timeout, 7);
}

TEST(SpeedTestOptions, TokenComesFromTheEnvironmentOnly) {
    {
        ScopedTokenVariable token("secret-123");
        EXPECT_EQ(GetConnectionOptions(Parse({}).values).token, "secret-123");
    }
    {
        ScopedTokenVariable token("");
        EXPECT_EQ(GetConnectionOptions(Parse({}).values).token, "");
    }
    // The variable is set here on purpose: "--token" must be refused even when a usable token is
    // in the environment.
    ScopedTokenVariable token("secret-123");
    const std::string failure = Failure([] { GetConnectionOptions(Parse({"--token", "on-the-command-line"}).values); });
    EXPECT_NE(failure.find("SPEEDTEST_TOKEN"), std::string::npos) << failure;
    // The message may name the variable to use but must not repeat the token, which would copy the
    // secret into wherever errors are shown.
    EXPECT_EQ(failure.find("on-the-command-line"), std::string::npos);
}

TEST(SpeedTestOptions, RateUnits) {
    // The unit is put together from the multiplier, an "i" for binary and a final "b" or "B", with
    // bytes as the default: "-K -i -b" gives "Kib". The resulting texts are the ones
    // MakePrintingHandlerForUnit accepts, so a new unit has to be added on both sides.
    const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
        {{}, "B"},
        {{"-B"}, "B"},
        {{"-b"}, "b"},
        {{"-K"}, "KB"},
        {{"-K", "-b"}, "Kb"},
        {{"-K", "-i"}, "KiB"},
        {{"-K", "-i", "-b"}, "Kib"},
        {{"-M"}, "MB"},
        {{"-M", "-b"}, "Mb"},
        {{"-M", "-i"}, "MiB"},
        {{"-M", "-i", "-b"}, "Mib"},
        {{"-G"}, "GB"},
        {{"-G", "-b"}, "Gb"},
        {{"-G", "-i"}, "GiB"},
        {{"--giga", "--binary", "--bits"}, "Gib"}};
    for (const auto& [arguments, unit] : table) EXPECT_EQ(SelectRateUnit(Parse(arguments).values), unit);
    EXPECT_EQ(Failure([] { SelectRateUnit(Parse({"-b", "-B"}).values); }), "You cannot specify both bits and bytes.");
    EXPECT_EQ(Failure([] { SelectRateUnit(Parse({"-K", "-M"}).values); }), "You cannot specify multiple sizes.");
    // Binary only changes the meaning of K, M or G, so alone it has nothing to act on.
    EXPECT_EQ(Failure([] { SelectRateUnit(Parse({"-i"}).values); }), "Specifying binary units requires a multiplier.");
}

TEST(SpeedTestOptions, ProtectionRequirement) {
    // The second argument counts only when no protection flag is given: true then selects eAuto
    // and false eNone. An explicit flag wins over it.
    EXPECT_EQ(SelectProtection(Parse({"--auto"}).values, false), eAuto);
    EXPECT_EQ(SelectProtection(Parse({"-P"}).values, true), eProtected);
    EXPECT_EQ(SelectProtection(Parse({"-p"}).values, true), eUnprotected);
    EXPECT_EQ(SelectProtection(Parse({}).values, true), eAuto);
    EXPECT_EQ(SelectProtection(Parse({}).values, false), eNone);
    // With all three flags set, the clash of auto and protected is the one reported, which fixes
    // the order of the checks.
    EXPECT_EQ(Failure([] {
                  SelectProtection(Parse({"--auto", "-P", "-p"}).values, false);
              }),
              "You cannot require auto and protected at the same time.");
    EXPECT_EQ(Failure([] {
                  SelectProtection(Parse({"--auto", "-p"}).values, false);
              }),
              "You cannot require auto and unprotected at the same time.");
    EXPECT_EQ(Failure([] {
                  SelectProtection(Parse({"-P", "-p"}).values, false);
              }),
              "You cannot require protected and unprotected at the same time.");
}

TEST(SpeedTestOptions, TestFileSearchHost) {
    ServiceSettings settings;
    settings.speedtestDomain = "speedtest.example";
    ConnectionOptions connection;
    // A given server is used as it stands, without the domain of the settings; a region becomes
    // the first label in front of that domain.
    EXPECT_EQ(BuildTestFileUrl(Parse({"-s", "files.lan", "-t", "3"}).values, connection, settings).host, "files.lan");
    const TestFileSearch search = BuildTestFileUrl(Parse({"-g", "eu-west4"}).values, connection, settings);
    EXPECT_EQ(search.host, "eu-west4.speedtest.example");
    EXPECT_EQ(search.port, 80);
    EXPECT_EQ(search.pathPrefix, "/speedfiles?dlCount=");
    // The search runs over dlCount values from 1 to 8192, and the size is appended to the path
    // prefix.
    EXPECT_EQ(search.firstSize, 1u);
    EXPECT_EQ(search.largestSize, 8192u);
    EXPECT_EQ(search.timeThreshold, 5);
    // With neither server nor region the host stays empty and nothing is thrown, so the caller
    // must check for it before use.
    EXPECT_EQ(BuildTestFileUrl(Parse({}).values, connection, settings).host, "");
    // A region with characters outside letters, digits and hyphens gives an empty host, so quotes
    // or shell text cannot get into a host name.
    EXPECT_EQ(RegionalHost(settings, "x\"; rm -rf ~"), "");
}

TEST(SpeedTestOptions, CurlCommandNeverShowsTheToken) {
    ConnectionOptions options;
    options.token = "secret-123";
    options.proxy = Proxy{"proxy.lan", 3128};
    // The command names the environment variable in place of the token, and the user's shell fills
    // it in when the command runs. Port 80 is left out of the URL as the default for http.
    EXPECT_EQ(BuildCurlCommand(Url{"files.lan", 80, "/speedfiles?dlCount=4", {}}, options),
              "curl -x proxy.lan:3128 -H \"X-Veyr-Speedtest-Token: $SPEEDTEST_TOKEN\" -A \"Veyr Speedtest Utility "
              "1.10; curl\" -H \"Connection: close\" -#No /dev/null -w \"%{speed_download} Bps\\n\" "
              "\"http://files.lan/speedfiles?dlCount=4\"");
    // Without a proxy or token their options disappear, and a port other than 80 is written. The
    // URL stands in double quotes, where the shell still acts on quotes, "$" and backquotes, so
    // each gets a backslash; otherwise pasting the command would run `id`.
    EXPECT_EQ(BuildCurlCommand(Url{"h", 8080, "/a\"$(id)`x`", {}}, ConnectionOptions{}),
              "curl -A \"Veyr Speedtest Utility 1.10; curl\" -H \"Connection: close\" -#No /dev/null -w "
              "\"%{speed_download} Bps\\n\" \"http://h:8080/a\\\"\\$(id)\\`x\\`\"");
}

}  // namespace
}  // namespace veyra::speedtest
