/*
 * Turns the argument vector into checked values and derives from them what the test needs.
 * ParseProgramOptions has to run first, then GetSanitizedProgramOptions; the other functions read
 * the resulting map and keep no state of their own. Syntax errors surface as Boost exceptions,
 * while conflicts between options are mostly found later, by the function that uses them, and
 * thrown as OptionError. File and proxy texts are taken apart by hand, and BuildCurlCommand puts
 * such parts together again with shell quoting.
 */
#include "speedtest_us_dsk/SpeedTestOptions.h"

#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "logging/TraceLog.h"
#include "speedtest_us_dsk/SpeedTestRequest.h"

namespace veyra::speedtest {

namespace po = boost::program_options;
using namespace logging;

// Boost.Program_options finds this overload by argument-dependent lookup when it converts a U16
// option, so it must stay in the namespace of U16. The unused pointer selects the type.
void validate(boost::any& out, const std::vector<std::string>& texts, U16*, int) {
    // Throws if the option already has a value, so "-r 3 -r 4" is refused rather than the last one
    // winning.
    po::validators::check_first_occurrence(out);
    const std::string& text = po::validators::get_single_string(texts);
    // The digit test comes before stoul, which would accept "-1" and wrap it. Five digits at most
    // also keep stoul from overflowing: "99999" passes here and fails the range check below.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw po::invalid_option_value(text);
    const unsigned long value = std::stoul(text);
    if (value > 0xFFFF) throw po::invalid_option_value(text);
    out = U16{static_cast<uint16_t>(value)};
}

namespace {

// The cast matters: isalnum is undefined for negative char values, which bytes above 0x7F can be.
bool IsHostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

// Needs an option that is given or has a default; as<U16>() throws on an empty value. The U16
// options declared below all have defaults.
uint16_t U16Value(const po::variables_map& values, const char* name) { return values[name].as<U16>().value; }

// A default counts as present, so this tells whether the user gave an option just for flags and
// for "token", which have none. For "server" or "region" compare the text with empty instead.
bool Has(const po::variables_map& values, const char* name) { return values.count(name) != 0; }

std::string Text(const po::variables_map& values, const char* name) {
    return Has(values, name) ? values[name].as<std::string>() : std::string();
}

// Text inside double quotes for the shell: ", \, $ and ` are escaped.
std::string InDoubleQuotes(const std::string& text) {
    // For example, a$b becomes a\$b, so the shell prints the dollar sign instead of expanding a
    // variable.
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out;
}

// Text outside quotes for the shell: anything but letters, digits, ".", "-" and "_" is escaped.
std::string Unquoted(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // Shares the host character set, so an ordinary host name passes unchanged, while a space
        // becomes a backslash and a space.
        if (!IsHostChar(c)) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

ProgramOptions ParseProgramOptions(int argc, const char* const* argv) {
    constexpr unsigned kLine = 80;
    constexpr unsigned kColumn = 40;
    // Shared, because the description leaves this function inside ProgramOptions and is printed
    // for --help.
    auto main = std::make_shared<po::options_description>("Command Line Options", kLine, kColumn);
    po::options_description hidden("Hidden options", kLine, kColumn);
    po::options_description units("Unit size specification", kLine, kColumn);
    // clang-format off
    main->add_options()
        ("help,h", "Help. Displays all speedtest command line options.")
        ("version,v", "Displays the current version of the application.")
        ("auto", "Run in auto mode. Veyra must be installed, tests are run for protected scenario, and then "
                 "directly (bypassing Veyra). This option is incompatible with `--protected` and `--unprotected`.")
        ("get_file", "When specified, an optimal test file will be calculated based on test files hosted in the "
                     "Veyr data center. The optimal file will be displayed to standard out, but actual speedtests "
                     "will not be run.")
        ("server,s", po::value<std::string>()->default_value(""),
         "The server to download the test file from. This is used when running with `--get_file` or if `--file` "
         "has not been specified. If not getting the test file, this parameter is ignored. This option is "
         "incompatible with `--region`.")
        ("region,g", po::value<std::string>()->default_value(""),
         "The GCP region to use for downloading test files. This is used when running with --get_file or if "
         "--file has not been specified. If not getting the test file, this parameter is ignored. This option is "
         "incompatible with `--server`.")
        ("token", po::value<std::string>(),
         "Not accepted: the access token is read from the `SPEEDTEST_TOKEN` environment variable only, which the "
         "process list does not show. Failure to set the token will result in 403 Forbidden errors.")
        ("time,t", po::value<U16>()->default_value(U16{5}, "5"),
         "The download time threshold in seconds that the speedtest will use to determine the optimal download "
         "file size. This is used when running with `--get_file` or if `--file` has not been specified. If not "
         "getting the test file, this parameter is ignored.")
        ("timeout", po::value<U16>()->default_value(U16{60}, "60"),
         "The amount of time the speedtest client will spend downloading the file before timing out.")
        ("num_runs,r", po::value<U16>()->default_value(U16{5}, "5"),
         "The number of runs that speedtest will perform to calculate average network speed. If set to 1, no "
         "averages will be calculated.")
        ("file,f", po::value<std::string>()->default_value(""),
         "The URL to the file to download. If not specified, an optimal test file will be calculated based on "
         "test files hosted in the Veyr data center. NOTE: URL must be an HTTP (not HTTPS) URL.")
        ("proxy,x", po::value<std::string>()->default_value(""),
         "The proxy host and port that speedtest will use for explicit proxy mode. (in form of `<proxy>:<port>`)")
        ("protected,P", "When specified, speedtest will require network protection through a Veyr data pod. This "
                        "option is incompatible with `--unprotected` and `--auto`. If neither is specified, and "
                        "Veyra is not installed, no enforcement of network environment is performed.")
        ("unprotected,p", "When specified, speedtest will require a direct connection (without going through a "
                          "Veyr data pod). This option is incompatible with `--protected` and `--auto`. If neither "
                          "is specified, and Veyra is not installed, no enforcement of network environment is "
                          "performed.")
        ("comment", po::value<std::string>()->default_value(""),
         "Optional comment string that can be displayed to the output and saved in the output file.")
        ("output,o", po::value<std::string>()->default_value(""),
         "The path to a file to use for outputting and saving results as a SQLite database. If the file already "
         "exists, the new results will be added to it.")
        ("show_curl", "If set, a corresponding cURL command will be output to standard out at the end of the run. "
                      "When run with the `--get_file` command, it will display both a direct and example proxy "
                      "command.");
    // The launcher passes its arguments on whole, including "--speedtest"; undeclared, that word
    // would make the parser throw.
    hidden.add_options()("speedtest", "");
    units.add_options()
        ("giga,G", "Expresses results in terms of gigabytes or gigabits. This option is incompatible with `--mega` "
                   "and `--kilo`.")
        ("mega,M", "Expresses results in terms of megabytes or megabits. This option is incompatible with `--giga` "
                   "and `--kilo`.")
        ("kilo,K", "Expresses results in terms of kilobytes or kilobits. This option is incompatible with `--giga` "
                   "and `--mega`.")
        ("binary,i", "Calculates giga/mega/kilo conversion in terms of binary (1024) instead of decimal (1000). "
                     "Specifying this option requires including one of `--giga`, `--mega`, or `--kilo`.")
        ("bits,b", "Expresses results in terms of bits instead of bytes. This option is incompatible with "
                   "`--bytes`.")
        ("bytes,B", "Expresses results in terms of bytes. Note, this flag exists for convenience only, and is the "
                    "default unless --bits is specified. This option is incompatible with `--bits`.");
    // clang-format on
    main->add(hidden).add(units);

    ProgramOptions options;
    options.description = main;
    // No positional arguments: a stray word is an error, not silently ignored.
    const po::positional_options_description none;
    // The default style accepts an unambiguous prefix, so "--unprot" means "--unprotected", and an
    // exact name such as "--time" wins over "--timeout". A new option can therefore make a prefix
    // ambiguous that worked before. store also fills in the defaults.
    po::store(po::command_line_parser(argc, argv)
                  .options(*main)
                  .positional(none)
                  .style(po::command_line_style::default_style)
                  .run(),
              options.values);
    po::notify(options.values);
    return options;
}

void GetSanitizedProgramOptions(ProgramOptions& options) {
    auto& values = options.values;
    if (U16Value(values, "num_runs") >= 101) {
        VEYRA_TRACE(eLogInfo, "Too many runs specified. Setting the number of runs to %s", "100");
        // The replacement must be a U16, not a plain integer, or the later as<U16>() would throw.
        // at() is used because operator[] of the map gives const access.
        values.at("num_runs").value() = U16{100};
    }
    // The region becomes the first part of a host name. RegionalHost answers a bad one with an
    // empty host, and GetTestFile would then quietly use the pod check's region; refusing it here
    // prevents that. An empty region passes.
    const std::string region = Text(values, "region");
    if (!std::all_of(region.begin(), region.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }))
        throw OptionError("Invalid region (must contain only alphanumeric and hyphens)");
    // Compares texts, since both options default to empty. Without this check BuildTestFileUrl
    // would prefer the server and drop the region silently.
    if (!region.empty() && !Text(values, "server").empty())
        throw OptionError("Both `--server` and `--region` were specified");
}

std::string SelectRateUnit(const po::variables_map& values) {
    if (Has(values, "bits") && Has(values, "bytes")) throw OptionError("You cannot specify both bits and bytes.");
    // Counts the size flags, so that any two of them conflict and none at all can be told apart
    // for --binary.
    const int multipliers = static_cast<int>(Has(values, "kilo")) + static_cast<int>(Has(values, "mega")) +
                            static_cast<int>(Has(values, "giga"));
    if (multipliers > 1) throw OptionError("You cannot specify multiple sizes.");
    if (Has(values, "binary") && multipliers == 0) throw OptionError("Specifying binary units requires a multiplier.");
    // Built from prefix, binary mark and base letter: --mega --binary --bits gives "M", then "Mi",
    // then "Mib"; with no unit option the result is "B".
    std::string unit;
    if (Has(values, "kilo")) unit = "K";
    if (Has(values, "mega")) unit = "M";
    if (Has(values, "giga")) unit = "G";
    if (Has(values, "binary")) unit += "i";
    unit += Has(values, "bits") ? "b" : "B";
    return unit;
}

// Conflicts are checked before any choice is made, so the order of the returns below never hides
// one.
Protection SelectProtection(const po::variables_map& values, bool agentDatabaseExists) {
    const bool automatic = Has(values, "auto");
    const bool required = Has(values, "protected");
    const bool direct = Has(values, "unprotected");
    if (automatic && required) throw OptionError("You cannot require auto and protected at the same time.");
    if (automatic && direct) throw OptionError("You cannot require auto and unprotected at the same time.");
    if (required && direct) throw OptionError("You cannot require protected and unprotected at the same time.");
    if (automatic) return eAuto;
    if (required) return eProtected;
    if (direct) return eUnprotected;
    // The default eAuto is as strict as --auto: the first pass fails if the connection is not
    // protected, and a second one with the bypass follows. eNone accepts either state.
    return agentDatabaseExists ? eAuto : eNone;
}

ConnectionOptions GetConnectionOptions(const po::variables_map& values) {
    ConnectionOptions options;
    // The option is declared just so that it can be refused with this explanation instead of as an
    // unknown option.
    if (Has(values, "token"))
        throw OptionError("The token is not accepted on the command line; set the " + std::string(kTokenVariable) +
                          " environment variable instead");
    if (const char* token = std::getenv(kTokenVariable)) options.token = token;

    const std::string proxy = Text(values, "proxy");
    std::vector<std::string> parts;
    boost::algorithm::split(parts, proxy, boost::algorithm::is_any_of(":"), boost::algorithm::token_compress_on);
    if (parts.size() == 2) {
        const std::string& port = parts[1];
        const bool digits = !port.empty() && port.size() <= 5 &&
                            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        // Text that is not a number becomes 0 and so shares the exception of a real 0; 70000 is
        // caught by the upper bound before the cast could wrap it.
        const unsigned long value = digits ? std::stoul(port) : 0;
        if (value == 0 || value > 0xFFFF) throw std::out_of_range("A port number of 0 is invalid");
        options.proxy = Proxy{parts[0], static_cast<uint16_t>(value)};
    } else if (!proxy.empty()) {
        throw OptionError("Invalid port number specified for the proxy: " + proxy);
    }
    options.timeout = U16Value(values, "timeout");
    return options;
}

TestFileSearch BuildTestFileUrl(const po::variables_map& values, const ConnectionOptions& connection,
                                const ServiceSettings& settings) {
    TestFileSearch search;
    const std::string server = Text(values, "server");
    const std::string region = Text(values, "region");
    search.host = !server.empty() ? server : RegionalHost(settings, region);
    // GetTestFile applies this threshold once a size has succeeded; until then it waits for the
    // connection's timeout.
    search.timeThreshold = U16Value(values, "time");
    search.connection = connection;
    return search;
}

Url ParseFileUrl(const std::string& text) {
    const OptionError invalid("Invalid URL provided");
    std::string rest = text;
    // The scheme may be left out: "host/file" is read as http. The comparison is case-sensitive,
    // so "HTTP" is refused.
    if (const size_t scheme = text.find("://"); scheme != std::string::npos) {
        if (scheme == 0) throw invalid;
        const std::string name = text.substr(0, scheme);
        if (name != "http")
            throw OptionError("You have specified a file download using the " + name +
                              " protocol. Speedtest currently only supports http.");
        rest = text.substr(scheme + 3);
    }
    const size_t end = rest.find_first_of(":/");
    if (end == std::string::npos) throw OptionError("No file path specified in the URL provided: " + text);
    if (end == 0) throw invalid;
    Url file;
    file.host = rest.substr(0, end);
    // Also refuses user information, as in "user@host/a", because "@" is not in the set.
    if (!std::all_of(file.host.begin(), file.host.end(), IsHostChar)) throw invalid;
    std::string port = "80";
    size_t pathStart = end;
    if (rest[end] == ':') {
        const size_t slash = rest.find('/', end + 1);
        port = rest.substr(end + 1, slash == std::string::npos ? std::string::npos : slash - end - 1);
        if (port.empty()) throw invalid;
        pathStart = slash;
    }
    // Without a slash after the port pathStart is npos, which substr would reject by throwing; the
    // path stays empty instead.
    file.path = pathStart == std::string::npos ? std::string() : rest.substr(pathStart);
    const bool digits =
        port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    const unsigned long value = digits ? std::stoul(port) : 0;
    // A bad port gives 0 instead of an exception, and Run refuses a file with port 0. Without the
    // range test the cast would turn 70000 into 4464.
    file.port = value > 0xFFFF ? 0 : static_cast<uint16_t>(value);
    return file;
}

// Assembles the command in pieces, with outside text escaped according to whether it stands inside
// quotes.
std::string BuildCurlCommand(const Url& file, const ConnectionOptions& options) {
    std::string command = "curl";
    if (options.proxy.InUse())
        command += " -x " + Unquoted(options.proxy.host) + ":" + std::to_string(options.proxy.port);
    // The dollar sign is deliberately left unescaped, so that the shell fills in the variable when
    // the command runs. Without a token the header is omitted.
    if (!options.token.empty()) command += " -H \"" + std::string(kTokenHeader) + ": $" + kTokenVariable + "\"";
    command += " -A \"" + InDoubleQuotes(UserAgentResolver::GetUserAgent()) + "; curl\"";
    command += " -H \"Connection: close\"";
    // Shows a progress bar (-#), turns output buffering off (-N) and discards the downloaded data
    // (-o).
    command += " -#No /dev/null";
    // The doubled backslash leaves \n in the printed command, which curl itself turns into a line
    // break.
    command += " -w \"%{speed_download} Bps\\n\"";
    // Port 80 is the http default and is left out; 8080 gives ":8080".
    const std::string port = file.port == 80 || file.port == 0 ? "" : ":" + std::to_string(file.port);
    // Host, port and path are escaped together, as they share one pair of quotes: a path "/a$1" is
    // written "/a\$1".
    command += " \"http://" + InDoubleQuotes(file.host + port + file.path) + "\"";
    return command;
}

}  // namespace veyra::speedtest
