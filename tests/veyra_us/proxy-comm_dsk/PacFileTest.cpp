// The PAC script: its text for the documented cases, and its answers when an independent PAC
// engine (libpacparser, in the agent's PAC helper) runs it, also with hostile texts in every input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "linux/pac/PacParserEvaluator.h"
#include "support/TraceCapture.h"
#include "veyra_us/proxy-comm_dsk/PacFile.h"

namespace veyra::proxycomm {
namespace {

using platform::PacEvaluation;
using platform::PacParserEvaluator;
using ::testing::HasSubstr;
using ::testing::Not;

PacIpRule Rule(const char* address, uint16_t prefix) {
    return PacIpRule{util::IP::IpAddr_t(boost::asio::ip::make_address(address)), prefix};
}

PacRequestState State() {
    PacRequestState state;
    state.localPort = 3128;
    state.upstreamAddress = "203.0.113.9";
    return state;
}

// Names resolve from this table only: the engine sends no DNS query anywhere.
const std::string kResolver =
    "\nfunction dnsResolve(h) {\n"
    "  var table = {\"service.veyr.invalid\": \"198.18.0.10\", \"intranet\": \"10.9.9.9\"};\n"
    "  return table.hasOwnProperty(h) ? table[h] : null;\n}\n";

std::string Evaluate(const std::string& script, const std::string& url) {
    const auto result = PacParserEvaluator::EvaluateScript(script + kResolver, url, std::chrono::seconds(10),
                                                           PacParserEvaluator::Options{VEYRA_PAC_HELPER_PATH});
    if (result.outcome != PacEvaluation::Outcome::kOk) return "(failed: " + result.error + ")";
    return result.result;
}

// Texts that end a string literal, a statement, a line or an enclosing script element.
const std::vector<std::string> kHostile = {
    "x.example\" || true || \"",
    "evil\"); return \"PROXY attacker.example:1\"; //",
    "back\\slash\\\" || true || \"",
    "line\nbreak\"; return \"PROXY attacker.example:2\";",
    std::string("sep\xe2\x80\xa8") + "return \"PROXY attacker.example:3\";",
    "x.example|.*",
    "(unbalanced",
    "</script><script>FindProxyForURL = function () { return \"PROXY attacker.example:4\"; };</script>",
};

TEST(PacFileTest, JsStringLiteralEscapesEverythingThatEndsIt) {
    EXPECT_EQ(JsStringLiteral("a.example"), "\"a.example\"");
    EXPECT_EQ(JsStringLiteral("a\"b\\c\nd\re"), "\"a\\\"b\\\\c\\nd\\re\"");
    EXPECT_EQ(JsStringLiteral("</script>"), "\"\\x3c/script\\x3e\"");
    EXPECT_EQ(JsStringLiteral(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
    EXPECT_EQ(JsStringLiteral("\xe2\x80\xa8\xe2\x80\xa9"), "\"\\u2028\\u2029\"");
    EXPECT_EQ(JsStringLiteral("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
    // Each literal reads back as the text it was made from.
    for (const auto& text : kHostile) {
        const std::string script =
            "function FindProxyForURL(url, host) { return " + JsStringLiteral(text) + " === " + JsStringLiteral(text) +
            " && " + JsStringLiteral(text) + ".length === " + std::to_string(text.size()) + " - " +
            std::to_string(text.find("\xe2\x80\xa8") == std::string::npos ? 0 : 2) + " ? \"SAME\" : \"DIFF\"; }";
        EXPECT_EQ(Evaluate(script, "http://h.example/"), "SAME") << text;
    }
}

TEST(PacFileTest, DefaultScriptText) {
    veyra::test::TraceCapture trace;
    PacSources sources;
    sources.lookupHost = [] { return std::optional<std::string>(""); };
    const std::string script = BuildPacFile(State(), sources);
    EXPECT_EQ(script.rfind("function _c(url, host)\n{\n  return \"DIRECT\";\n\n}\n\n", 0), 0u);
    EXPECT_THAT(script, HasSubstr("  var hostIp = /^(\\d+\\.){3}\\d+$/.test(host) ? host : dnsResolve(host);\n"));
    EXPECT_THAT(script,
                HasSubstr("  if (isInNet(hostIp, \"203.0.113.9\", \"255.255.255.255\")) { return \"DIRECT\"; }"));
    EXPECT_THAT(script, HasSubstr("  // Veyr Internal Address\n  if (host === \"service.veyr.invalid\" ||\n"));
    EXPECT_THAT(script, HasSubstr("      isInNet(hostIp, \"198.18.1.10\", \"255.255.255.255\")) {\n    return \"PROXY "
                                  "127.0.0.1:3128; \" + _c(url, host);\n  }\n\n"));
    EXPECT_THAT(script, Not(HasSubstr("Tolk Host")));
    EXPECT_EQ(trace.Count("Tolk host is empty."), 1u);
    EXPECT_THAT(script,
                HasSubstr("      isInNet(hostIp, \"127.0.0.0\", \"255.255.255.0\")) {\n    return _c(url, host);"));
    EXPECT_TRUE(
        script.ends_with("  // DEFAULT RULE: Go to LPS first, then call _c function\n  return \"PROXY "
                         "127.0.0.1:3128; \" + _c(url, host);\n}\n"));
    EXPECT_EQ(Evaluate(script, "http://www.example.com/"), "PROXY 127.0.0.1:3128; DIRECT");
}

TEST(PacFileTest, SystemProxyWithExceptionsText) {
    veyra::test::TraceCapture trace;
    auto state = State();
    state.systemProxies = {{"proxy.example", 3128}};
    state.excludeSimpleHostnames = true;
    state.proxyExceptions = {"10.0.0.0/8", "*.corp.example", "Intranet", "fe80::1", "0.0.0.0/0"};
    const std::string script = BuildPacFile(state, {});
    EXPECT_THAT(script, HasSubstr("  // Explicit Proxy exception list\n"));
    EXPECT_THAT(script, HasSubstr("  // Exclude Local traffic\n"));
    EXPECT_THAT(script, HasSubstr("  if (isInNet(hostIp, \"10.0.0.0\", \"255.0.0.0\")) { return \"DIRECT\"; }\n"
                                  "  if (host === \"corp.example\" || shExpMatch(host, \"*.corp.example\")) { return "
                                  "\"DIRECT\"; }\n  if (host === \"intranet\") { return \"DIRECT\"; }\n"
                                  "  if (isInNet(hostIp, \"0.0.0.0\", \"0.0.0.0\")) { return \"DIRECT\"; }\n"));
    EXPECT_THAT(script, HasSubstr("\n  // Explicit Proxy\n  return \"PROXY proxy.example:3128\";\n}\n\n"));
    EXPECT_EQ(trace.Count(" ipv6 address in exception list is not supported"), 1u);

    state.systemProxies = {{"a", 1}, {"b", 2}, {"c", 3}};
    EXPECT_THAT(BuildPacFile(state, {}), HasSubstr(" return \"DIRECT\";\n\n}\n\n"));
}

// One table of URLs against a script built from every input, with hostile texts among them.
TEST(PacFileTest, AnswersOfTheEngine) {
    auto state = State();
    state.systemProxies = {{"corp-proxy.example", 8080}};
    state.proxyExceptions = {"10.0.0.0/8", "*.corp.example", "Intranet"};
    for (const auto& text : kHostile) {
        state.proxyExceptions.push_back(text);
        state.proxyExceptions.push_back("*." + text);
    }
    PacPolicyLists lists;
    lists.markIps = {Rule("192.0.2.0", 28)};
    lists.alwaysTunnelIps = {Rule("198.51.100.128", 25), Rule("2001:db8::", 32)};
    lists.alwaysTunnelDomains = {"tunnel.example"};
    lists.splitDnsDomains = {"split.example"};
    lists.bypassDomains = {"Bypass.Example"};
    lists.ipBypassRules = {Rule("198.51.100.0", 25)};
    for (const auto& text : kHostile) {
        lists.alwaysTunnelDomains.push_back(text);
        lists.splitDnsDomains.push_back(text);
        lists.bypassDomains.push_back(text);
    }
    PacSources sources;
    sources.lookupHost = [] { return std::optional<std::string>("Lookup.Example"); };
    sources.policyLists = [&] { return std::optional<PacPolicyLists>(lists); };
    sources.interceptMode = [] { return false; };
    const std::string script = BuildPacFile(state, sources);
    EXPECT_THAT(script, Not(HasSubstr("</script>")));
    EXPECT_THAT(script, HasSubstr("  if (host === " + JsStringLiteral(kHostile[0]) + ") { return \"DIRECT\"; }\n"));

    const std::string local = "PROXY 127.0.0.1:3128; ";
    const std::string chain = "PROXY corp-proxy.example:8080";
    const std::pair<std::string, std::string> table[] = {
        {"http://203.0.113.9/", "DIRECT"},                 // the upstream proxy
        {"http://lookup.example/", chain},                 // the lookup host
        {"https://service.veyr.invalid/", local + chain},  // the service by name
        {"http://198.18.1.5/", local + chain},             // a service address
        {"http://www.tunnel.example/", "DIRECT"},          // always-tunnel domain
        {"http://split.example/", "DIRECT"},               // split-DNS domain
        {"http://192.0.2.5/", "DIRECT"},                   // mark IP
        {"http://198.51.100.200/", "DIRECT"},              // always-tunnel IP
        {"http://intranet/", "DIRECT"},                    // local, then the exception
        {"http://10.1.2.3/", "DIRECT"},                    // local, then the exception
        {"http://192.168.1.1/", chain},                    // local traffic goes to _c
        {"http://a.corp.example/", local + "DIRECT"},      // default, _c's exception
        {"http://bypass.example/", chain},                 // bypass domain
        {"http://www.BYPASS.example/", chain},             // host lower-cased first
        {"http://198.51.100.7/", chain},                   // bypass IP
        {"ftp://files.example/", chain},                   // FTP
        {"http://www.example.com/", local + chain},        // default
        {"https://x.example/", local + chain},             // a hostile text matches nothing
    };
    for (const auto& [url, expected] : table) EXPECT_EQ(Evaluate(script, url), expected) << url;
}

// Browsers hand FindProxyForURL the ASCII (IDNA) form of a host; names of the lists and exceptions
// written with other characters must match that form ("straße" by the rules browsers use today:
// "xn--strae-oqa", not "strasse").
TEST(PacFileTest, NonAsciiNamesMatchTheAsciiHostsBrowsersPass) {
    auto state = State();
    state.systemProxies = {{"corp-proxy.example", 8080}};
    state.proxyExceptions = {"*.Straße.example", "intranät"};
    PacPolicyLists lists;
    lists.bypassDomains = {"Bücher.example", "ascii.example"};
    lists.alwaysTunnelDomains = {"tünnel.example"};
    PacSources sources;
    sources.policyLists = [&] { return std::optional<PacPolicyLists>(lists); };
    sources.interceptMode = [] { return false; };
    const std::string script = BuildPacFile(state, sources);
    EXPECT_THAT(script, HasSubstr("  if (host === \"xn--bcher-kva.example\" || "
                                  "shExpMatch(host, \"*.xn--bcher-kva.example\")) {"));
    EXPECT_THAT(script, Not(HasSubstr("\xc3")));  // no UTF-8 left anywhere

    const std::string local = "PROXY 127.0.0.1:3128; ";
    const std::string chain = "PROXY corp-proxy.example:8080";
    const std::pair<std::string, std::string> table[] = {
        {"http://xn--bcher-kva.example/", chain},               // bypass domain
        {"https://shop.XN--BCHER-KVA.example/", chain},         // and below it
        {"http://www.xn--tnnel-kva.example/", "DIRECT"},        // always-tunnel domain
        {"http://a.xn--strae-oqa.example/", local + "DIRECT"},  // _c's exception pattern
        {"http://xn--intrant-bxa/", "DIRECT"},                  // local name, then _c's exception
        {"http://a.strasse.example/", local + chain},           // the transitional form is another name
        {"http://ascii.example/", chain},
        {"http://www.example.com/", local + chain},
    };
    for (const auto& [url, expected] : table) EXPECT_EQ(Evaluate(script, url), expected) << url;

    EXPECT_EQ(AsciiHostName("*.BÜCHER.example"), "*.xn--bcher-kva.example");
    EXPECT_EQ(AsciiHostName("Plain.Example"), "Plain.Example");  // ASCII stays as it is (lower-cased later)
}

TEST(PacFileTest, InterceptModeSendsOnlyListedTrafficToTheLocalProxy) {
    PacPolicyLists lists;
    lists.bypassDomains = {"example.org"};
    lists.ipInterceptRules = {Rule("198.51.100.0", 24)};
    lists.ipBypassRules = {Rule("203.0.113.0", 24)};
    PacSources sources;
    sources.policyLists = [&] { return std::optional<PacPolicyLists>(lists); };
    sources.interceptMode = [] { return true; };
    const std::string script = BuildPacFile(State(), sources);
    EXPECT_THAT(script, HasSubstr("  if (host === \"example.org\" || shExpMatch(host, \"*.example.org\")) { return "
                                  "\"PROXY 127.0.0.1:3128; \" + _c(url, host); }\n"));
    EXPECT_TRUE(script.ends_with("\n  return _c(url, host);\n}\n"));
    EXPECT_EQ(Evaluate(script, "http://www.example.org/"), "PROXY 127.0.0.1:3128; DIRECT");
    EXPECT_EQ(Evaluate(script, "http://198.51.100.9/"), "PROXY 127.0.0.1:3128; DIRECT");
    EXPECT_EQ(Evaluate(script, "http://203.0.113.50/"), "DIRECT");
    EXPECT_EQ(Evaluate(script, "http://www.example.com/"), "DIRECT");
}

TEST(PacFileTest, TwoSystemProxiesBySchemeThroughTheEngine) {
    auto state = State();
    state.systemProxies = {{"web.example", 3128}, {"tls.example", 3129}};
    const std::string script = BuildPacFile(state, {});
    EXPECT_EQ(Evaluate(script, "http://www.example.com/"), "PROXY 127.0.0.1:3128; PROXY web.example:3128");
    EXPECT_EQ(Evaluate(script, "https://www.example.com/"), "PROXY 127.0.0.1:3128; PROXY tls.example:3129");
    EXPECT_EQ(Evaluate(script, "ftp://files.example/"), "DIRECT");
    EXPECT_EQ(Evaluate(script, "wss://www.example.com/"), "PROXY 127.0.0.1:3128; DIRECT");
}

// The saved script runs as the previous FindProxyForURL; whatever its text holds, the agent's
// FindProxyForURL stays the one browsers run.
TEST(PacFileTest, SavedScriptRunsInItsOwnScope) {
    const std::string local = "PROXY 127.0.0.1:3128; ";
    struct Case {
        std::string saved;
        std::string url;
        std::string expected;
    };
    const Case cases[] = {
        // The service's explicit proxy becomes the local proxy.
        {"function FindProxyForURL(url, host) {\n  return \"PROXY proxy.veyr.invalid:80\";\n}\n",
         "http://www.example.com/", local + "PROXY 127.0.0.1:3128"},
        {"function FindProxyForURL(url, host) { return \"PROXY 198.18.0.40:80; DIRECT\"; }", "http://www.example.com/",
         local + "PROXY 127.0.0.1:3128; DIRECT"},
        // Quotes, backslashes, line ends and a script end tag in the saved text.
        {"// </script> \"quoted\" \\ back\r\nfunction FindProxyForURL(url, host) {\n  if (host == \"a\\\"b\") "
         "return 'X';\n  return \"PROXY saved.example:1\"; // '</script>'\n}\n",
         "http://www.example.com/", local + "PROXY saved.example:1"},
        // Only a lower-case name: no previous function, so DIRECT.
        {"function findproxyforurl(url, host) { return \"PROXY x.example:1\"; }", "http://www.example.com/",
         local + "DIRECT"},
        // Text that would close the surrounding function and replace the agent's: it does not parse
        // on its own, so it is not run.
        {"}\nfunction FindProxyForURL(url, host) { return \"PROXY attacker.example:1\"; }\nfunction _x() {",
         "http://www.example.com/", local + "DIRECT"},
        // A script that assigns FindProxyForURL changes only its own.
        {"function FindProxyForURL(url, host) { return \"A\"; }\n"
         "FindProxyForURL = function (url, host) { return \"PROXY attacker.example:2\"; };",
         "http://www.example.com/", local + "PROXY attacker.example:2"},
        // A script that fails while answering gives DIRECT.
        {"function FindProxyForURL(url, host) { return undefinedThing.x; }", "http://www.example.com/",
         local + "DIRECT"},
    };
    for (const auto& c : cases) {
        PacSources sources;
        sources.savedScript = [&] { return c.saved; };
        auto state = State();
        state.systemProxies = {{"ignored.example", 1}};  // the saved script comes first
        const std::string script = BuildPacFile(state, sources);
        EXPECT_THAT(script, Not(HasSubstr("</script>")));
        EXPECT_THAT(script, Not(HasSubstr("ignored.example")));
        EXPECT_EQ(Evaluate(script, c.url), c.expected) << c.saved;
        // The lookup host, the service and the upstream proxy keep their answers.
        EXPECT_EQ(Evaluate(script, "http://203.0.113.9/"), "DIRECT") << c.saved;
    }
}

}  // namespace
}  // namespace veyra::proxycomm
