/*
 * Writes the PAC script as one JavaScript text. BuildPacFile first emits the helper function _c,
 * made from the saved script, the system proxies or a plain DIRECT, and then FindProxyForURL,
 * whose tests run from top to bottom so that the first match decides. The Append functions add
 * their pieces to one shared output string, and texts from settings are written as escaped string
 * literals. Address tests read the script variable hostIp, so a generated function has to declare
 * it before its first isInNet.
 */
#include "veyra_us/proxy-comm_dsk/PacFile.h"

#include <idn2.h>

#include <boost/asio/ip/address_v4.hpp>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::proxycomm {
namespace {

// The host test of both functions: dotted-quad hosts are used as they are, names are resolved.
constexpr std::string_view kHostIpLine =
    "  var hostIp = /^(\\d+\\.){3}\\d+$/.test(host) ? host : dnsResolve(host);\n\n";

// Leaves its if block open: the caller appends the answer and the closing brace. It reads hostIp,
// so kHostIpLine must already stand in the same generated function.
constexpr std::string_view kLocalTrafficTest =
    "  if (isPlainHostName(host) ||\n"
    "      shExpMatch(host, \"*.local\") ||\n"
    "      isInNet(hostIp, \"10.0.0.0\", \"255.0.0.0\") ||\n"
    "      isInNet(hostIp, \"172.16.0.0\",  \"255.240.0.0\") ||\n"
    "      isInNet(hostIp, \"192.168.0.0\",  \"255.255.0.0\") ||\n"
    "      isInNet(hostIp, \"127.0.0.0\", \"255.255.255.0\")) {\n";

constexpr std::string_view kChain = "return _c(url, host);";

// Host names are ASCII almost always: lower-cased here directly (into a buffer kept for the
// thread), other texts by the Unicode rules.
std::string_view LowerView(std::string_view text) {
    // The returned view points into this buffer, so the next call on the same thread overwrites
    // it. Callers copy the result into the script before they lower another text.
    thread_local std::string scratch;
    scratch.assign(text);
    for (char& c : scratch) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            // The loop has changed only scratch, so the Unicode conversion starts again from the
            // untouched text and replaces the half-lowered copy.
            scratch = util::ToLowerCase(std::string(text));
            break;
        }
        c = ascii::Lower(c);
    }
    return scratch;
}

// Declared ahead because the helpers here need it. The definition stands in a later unnamed
// namespace, which is the same one within a source file.
void AppendLiteral(std::string& out, std::string_view text);

void AppendLowerLiteral(std::string& out, std::string_view text) { AppendLiteral(out, LowerView(text)); }

bool StartsWithStarDot(const std::string& text) { return text.size() >= 2 && text[0] == '*' && text[1] == '.'; }

void ReplaceFirst(std::string& text, const std::string& what, const std::string& with) {
    // An empty search text would be found at position 0 and put the replacement in front of the
    // script.
    if (what.empty()) return;
    const auto at = text.find(what);
    if (at != std::string::npos) text.replace(at, what.size(), with);
}

std::string Netmask(unsigned prefixLength) {
    if (prefixLength > 32) prefixLength = 32;
    // A prefix of 20 shifts by 12 and gives 0xFFFFF000, written as 255.255.240.0. Prefix 0 is
    // handled apart because shifting a 32-bit value by 32 is undefined, and the clamp above keeps
    // the subtraction from wrapping.
    const uint32_t mask = prefixLength == 0 ? 0u : ~0u << (32 - prefixLength);
    return boost::asio::ip::address_v4(mask).to_string();
}

// isInNet compares IPv4 addresses only: an IPv6 rule has no netmask and is left out (written
// with the mask 0.0.0.0 it would match every IPv4 host).
void AppendIpRule(std::string& out, const PacIpRule& rule, std::string_view action) {
    if (rule.address.version != 4) {
        VEYRA_TRACE(logging::eLogError, "Unsupported address type %u", static_cast<unsigned>(rule.address.version));
        return;
    }
    out += "  if (isInNet(hostIp, ";
    out += JsStringLiteral(util::IP::IpAddrToString(rule.address));
    out += ", ";
    out += JsStringLiteral(Netmask(rule.prefixLength));
    out += ")) { ";
    out += action;
    out += " }\n";
}

// shExpMatch turns its pattern into a regular expression, escaping only dots; a text with other
// characters special there (never part of a host name) could make it throw or match anything,
// so such a text is matched exactly only.
bool UsableAsPattern(std::string_view text) {
    // The characters * and ? are not in this list, since they are the wildcards of shExpMatch
    // itself.
    if (text.find_first_of("^$+()[]{}|\\") == std::string_view::npos) return true;
    VEYRA_TRACE(logging::eLogWarning, "PAC entry is not a host pattern, matched exactly only: %.*s",
                static_cast<int>(text.size()), text.data());
    return false;
}

bool IsAscii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::string AsciiHostName(std::string_view name) {
    if (IsAscii(name)) return std::string(name);
    char* ascii = nullptr;
    // libidn2 reads up to a NUL, which a string_view need not have behind it.
    const std::string text(name);
    const int result = ::idn2_to_ascii_8z(text.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    // Takes over the string the library allocated, so it is freed on the early return as well as
    // after the copy at the end.
    const std::unique_ptr<char, decltype(&std::free)> owned(ascii, &std::free);
    if (result != IDN2_OK || !ascii) {
        VEYRA_TRACE(logging::eLogWarning, "Host name %s has no ASCII form (%s); written as it is", text.c_str(),
                    ::idn2_strerror(result));
        return text;
    }
    return ascii;
}

namespace {

// "  if (host === <name> || shExpMatch(host, <prefix + body>)) { <action> }", all lower-cased like
// the host they are compared with. Browsers hand FindProxyForURL the ASCII form of a host name
// (its IDNA "xn--" labels), so names and patterns are written in that form.
void AppendHostTest(std::string& out, std::string_view unicodeName, std::string_view prefix,
                    std::string_view unicodeBody, std::string_view action) {
    const std::string name = AsciiHostName(unicodeName);
    // For a plain domain both texts are the same, so one conversion serves the exact test and the
    // pattern.
    const std::string body = unicodeBody == unicodeName ? name : AsciiHostName(unicodeBody);
    out += "  if (host === ";
    AppendLowerLiteral(out, name);
    if (UsableAsPattern(body)) {
        out += " || shExpMatch(host, ";
        // Position of the literal's opening quote, taken before the literal is appended.
        const size_t at = out.size();
        AppendLowerLiteral(out, body);
        out.insert(at + 1, prefix);  // behind the opening quote; the prefix needs no escaping
        out += "))";
    } else {
        out += ")";
    }
    out += " { ";
    out += action;
    out += " }\n";
}

// For "Example.com" the test is host === "example.com" || shExpMatch(host, "*.example.com"). It
// matches the domain itself and names below it such as "a.example.com", but not "myexample.com",
// because the pattern requires the dot.
void AppendDomain(std::string& out, const std::string& domain, std::string_view action) {
    AppendHostTest(out, domain, "*.", domain, action);
}

void AppendIpList(std::string& out, std::string_view heading, const std::vector<PacIpRule>& rules,
                  std::string_view action) {
    if (rules.empty()) return;
    out += heading;
    for (const auto& rule : rules) AppendIpRule(out, rule, action);
}

void AppendDomainList(std::string& out, std::string_view heading, const std::vector<std::string>& domains,
                      std::string_view action) {
    if (domains.empty()) return;
    out += heading;
    for (const auto& domain : domains) AppendDomain(out, domain, action);
}

std::string ProxyAnswer(const SystemProxyEntry& proxy) {
    return JsStringLiteral("PROXY " + proxy.host + ":" + std::to_string(proxy.port));
}

// The saved script runs as the body of a function of its own, handed over as a string literal:
// whatever it holds, it cannot end or change the functions around it. Its FindProxyForURL
// becomes _c; a script that defines none, or fails while loading or answering, gives DIRECT.
void AppendSavedScript(std::string& out, std::string script, const std::string& localProxy,
                       const PacServiceSettings& service) {
    // Runs on the raw script, before JsStringLiteral escapes it. Only the first occurrence of each
    // text becomes the local proxy's address and port.
    ReplaceFirst(script, service.explicitProxyHostText, localProxy);
    ReplaceFirst(script, service.explicitProxyAddressText, localProxy);
    // The leading line end closes a // comment on the script's last line, and the semicolon ends a
    // statement left open there. Without them this return could become part of the saved text.
    script += "\n;return typeof FindProxyForURL === \"function\" ? FindProxyForURL : null;\n";
    // FindProxyForURL is named as a parameter but gets no argument, so inside the saved script it
    // is a local name that starts undefined. Without the parameter, a script that defines none
    // would see the agent's own global FindProxyForURL, and _c would call back into the function
    // that called it.
    out += "var _savedFindProxyForURL = (function () {\n  try {\n    return new Function(\"FindProxyForURL\", ";
    out += JsStringLiteral(script);
    out += ")();\n  } catch (e) {\n    return null;\n  }\n})();\n\n";
    out +=
        "function _c(url, host)\n{\n  if (_savedFindProxyForURL === null) { return \"DIRECT\"; }\n"
        "  try {\n    return _savedFindProxyForURL(url, host);\n  } catch (e) {\n    return \"DIRECT\";\n  }\n}\n\n";
}

void AppendSystemProxies(std::string& out, const PacRequestState& state) {
    out += "function _c(url, host)\n{\n";
    // hostIp is declared only when a test below may read it, because dnsResolve can cost the
    // browser a name lookup for each URL.
    if (!state.proxyExceptions.empty() || state.excludeSimpleHostnames) {
        out += "  // Explicit Proxy exception list\n";
        out += kHostIpLine;
    }
    if (state.excludeSimpleHostnames) {
        out += "  // Exclude Local traffic\n";
        out += kLocalTrafficTest;
        out += "    return \"DIRECT\";\n  }\n\n";
    }
    for (const auto& exception : state.proxyExceptions) {
        util::IP::IpAddr_t address;
        uint8_t prefix = 0;
        // An exception is tried as an address or network first, then as a "*." pattern, and last
        // as one exact host name. IPv6 entries are skipped, since isInNet could not test them.
        if (util::IP::ParseIpAddressAndMask(exception, address, prefix)) {
            if (address.version == 6) {
                VEYRA_TRACE(logging::eLogInfo, " ipv6 address in exception list is not supported");
                continue;
            }
            out += "  if (isInNet(hostIp, ";
            out += JsStringLiteral(util::IP::IpAddrToString(address));
            out += ", ";
            out += JsStringLiteral(Netmask(prefix));
            out += ")) { return \"DIRECT\"; }\n";
        } else if (StartsWithStarDot(exception)) {
            // For "*.example.com" the exact test gets "example.com" and the pattern test the whole
            // exception, so the bare domain is matched too. The prefix is empty because the text
            // already carries its "*.".
            AppendHostTest(out, std::string_view(exception).substr(2), {}, exception, "return \"DIRECT\";");
        } else {
            out += "  if (host === ";
            out += JsStringLiteral(LowerView(AsciiHostName(exception)));
            out += ") { return \"DIRECT\"; }\n";
        }
    }
    out += "\n  // Explicit Proxy\n";
    const auto& proxies = state.systemProxies;
    // A single entry answers for every URL. Two entries are told apart by position: the first
    // serves http: and the second https:, so their order in systemProxies matters.
    if (proxies.size() == 1) {
        out += "  return " + ProxyAnswer(proxies[0]) + ";\n}\n\n";
    } else if (proxies.size() == 2) {
        out += "  if (url.substring(0, 5)==\"http:\") {\n    return " + ProxyAnswer(proxies[0]) + ";\n  }\n\n";
        // Other schemes get an answer too (without one the script would answer "undefined").
        out += "  if (url.substring(0, 6)==\"https:\") {\n    return " + ProxyAnswer(proxies[1]) + ";\n  }\n\n";
        out += "  return \"DIRECT\";\n}\n\n";
    } else {
        out += " return \"DIRECT\";\n\n}\n\n";
    }
}

}  // namespace

namespace {

// Appends straight to out, with both quotes. The text a"<b becomes "a\"\x3cb": the run "a", two
// escapes, then the run "b".
void AppendLiteral(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        // Runs of characters that need no escape are copied whole.
        size_t run = i;
        while (run < text.size()) {
            const auto r = static_cast<unsigned char>(text[run]);
            // This list must name every byte that the code below treats specially. A byte missing
            // here is copied as part of a run and never reaches its escape.
            if (r < 0x20 || r == 0x7F || r == '"' || r == '\'' || r == '\\' || r == '<' || r == '>' || r == 0xE2) break;
            ++run;
        }
        if (run > i) {
            out.append(text.data() + i, run - i);
            // One less than the end of the run, because the for loop's ++i still follows.
            i = run - 1;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        // Each continue goes on with the next byte of the for loop; only the default case falls
        // through to the tests below.
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\'':
                out += "\\'";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '<':
                out += "\\x3c";
                continue;  // no "</script>" or "<!--" in the program text
            case '>':
                out += "\\x3e";
                continue;
            default:
                break;
        }
        // U+2028 and U+2029 end a line in JavaScript (E2 80 A8 / E2 80 A9 in UTF-8).
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // Together with the loop's ++i this passes the three bytes of the separator. Other
            // characters starting with E2, such as the euro sign E2 82 AC, have this first byte
            // copied at the end of the loop and the rest by the next run.
            i += 2;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            // High digit first: byte 0x1F gives "\x1f" from kHex[1] and kHex[15].
            out += kHex[c >> 4];
            out += kHex[c & 15];
            continue;
        }
        out += static_cast<char>(c);
    }
    out += '"';
}

}  // namespace

std::string JsStringLiteral(std::string_view text) {
    std::string out;
    AppendLiteral(out, text);
    return out;
}

std::string BuildPacFile(const PacRequestState& state, const PacSources& sources) {
    const std::string port = std::to_string(state.localPort);
    const std::string localProxy = "127.0.0.1:" + port;
    const std::string local = "return \"PROXY 127.0.0.1:" + port + "; \" + _c(url, host);";
    std::string out;
    out.reserve(8192);

    // Section A: _c, the arrangement the system had before.
    const std::string saved = sources.savedScript ? sources.savedScript() : std::string();
    // The saved script takes precedence over the system proxies. A text without "FindProxyForURL("
    // in any letter case counts as no script, and the next source is used.
    if (!saved.empty() && ascii::ContainsNoCase(saved, "FindProxyForURL(")) {
        AppendSavedScript(out, saved, localProxy, sources.service);
    } else if (!state.systemProxies.empty()) {
        AppendSystemProxies(out, state);
    } else {
        out += "function _c(url, host)\n{\n  return \"DIRECT\";\n\n}\n\n";
    }

    // Section B: FindProxyForURL.
    out += "function FindProxyForURL(url, host) {\n  var lhost = host.toLowerCase();\n  host = lhost;\n\n";
    // Comes after host has been lower-cased and before all isInNet tests of this function, which
    // read hostIp.
    out += kHostIpLine;
    out += "  // UpstreamProxyAddr goes direct\n  if (isInNet(hostIp, ";
    out += JsStringLiteral(state.upstreamAddress);
    out += ", \"255.255.255.255\")) { return \"DIRECT\"; }\n\n";

    if (sources.lookupHost) {
        // Both a missing callback and a nullopt answer leave the rule out silently. An empty name
        // is left out too, but traced.
        if (const auto host = sources.lookupHost()) {
            if (host->empty()) {
                VEYRA_TRACE(logging::eLogWarning, "Tolk host is empty.");
            } else {
                out += "  // Tolk Host\n  if (host === " + JsStringLiteral(LowerView(*host)) + ") {\n    ";
                out += kChain;
                out += "\n  }\n\n";
            }
        }
    }

    const auto& service = sources.service;
    out += "  // Veyr Internal Address\n  if (host === " + JsStringLiteral(LowerView(service.hostName));
    // The condition is still open here. Without addresses it is closed at once; otherwise each
    // address adds one test, joined by ||, and the last one writes the closing parenthesis and
    // brace.
    if (service.addresses.empty()) {
        out += ") {\n    ";
    } else {
        out += " ||\n";
        for (size_t i = 0; i < service.addresses.size(); ++i) {
            out += "      isInNet(hostIp, " + JsStringLiteral(service.addresses[i]) + ", \"255.255.255.255\")";
            out += i + 1 < service.addresses.size() ? " ||\n" : ") {\n    ";
        }
    }
    out += local + "\n  }\n\n";

    const auto first = sources.policyLists ? sources.policyLists() : std::nullopt;
    if (first) {
        constexpr std::string_view direct = "return \"DIRECT\";";
        AppendIpList(out, "\n  // MarkAddresses IPs/networks\n", first->markIps, direct);
        AppendIpList(out, "\n  // AlwaysTunnel IPs/networks\n", first->alwaysTunnelIps, direct);
        AppendDomainList(out, "\n  // Always Tunnel domains\n", first->alwaysTunnelDomains, direct);
        AppendDomainList(out, "\n  // Split Dns Always Tunnel domains\n", first->splitDnsDomains, direct);
    }

    out += "\n  // Local traffic\n";
    out += kLocalTrafficTest;
    out += "    ";
    out += kChain;
    out += "\n  }\n\n  // FTP traffic\n  if (url.substring(0, 4)==\"ftp:\") {\n    ";
    out += kChain;
    out += "\n  }\n\n";

    const auto second = sources.policyLists ? sources.policyLists() : std::nullopt;
    // Intercept mode swaps the two answers. Normally listed destinations go to _c and everything
    // else to the local proxy; in intercept mode listed ones go to the local proxy and the rest to
    // _c. Without policy lists the mode is not asked and counts as off, so the default stays the
    // local proxy.
    const bool intercept = second && sources.interceptMode && sources.interceptMode();
    const std::string listed = intercept ? local : std::string(kChain);
    const std::string fallback = intercept ? std::string(kChain) : local;
    if (second) {
        // The domain list is the same in both modes and only its answer changes, whereas the IP
        // rules come from a list of their own for each mode.
        AppendDomainList(out, "\n  // Bypassed domains\n", second->bypassDomains, listed);
        AppendIpList(out, "\n  // Bypassed/Intercept IPs/networks\n",
                     intercept ? second->ipInterceptRules : second->ipBypassRules, listed);
    }
    // Written without a condition, so FindProxyForURL returns an answer for every URL that no
    // earlier rule caught.
    out += "\n  // DEFAULT RULE: Go to LPS first, then call _c function\n  " + fallback + "\n}\n";
    return out;
}

}  // namespace veyra::proxycomm
