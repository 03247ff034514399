#pragma once
// The speed-test command line: the option description, parsing with its checks, and what is built
// from the parsed values (connection options, the test-file search, the file of --file, the rate
// unit, the equivalent cURL command).

#include <boost/program_options.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "speedtest_us_dsk/SpeedTestProcedure.h"
#include "speedtest_us_dsk/SpeedTestTypes.h"

namespace veyra::speedtest {

// The environment variable that carries the token.
inline constexpr const char* kTokenVariable = "SPEEDTEST_TOKEN";

// An unsigned 16-bit option value: decimal digits only (a sign or a wrap-around is refused).
struct U16 {
    uint16_t value = 0;
};

struct ProgramOptions {
    std::shared_ptr<boost::program_options::options_description> description;
    boost::program_options::variables_map values;
};

// A failure of the checks after parsing; its text is shown to the user.
class OptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Builds the description and parses the command line (ParseProgramOptions), then checks and
// corrects the values (GetSanitizedProgramOptions: at most 100 runs, the region's characters,
// --server against --region). Throws on failure.
ProgramOptions ParseProgramOptions(int argc, const char* const* argv);
void GetSanitizedProgramOptions(ProgramOptions& options);

// The rate unit of the unit options ("B", "b", "KB", ... "Gib"); throws OptionError for conflicting
// or incomplete unit options.
std::string SelectRateUnit(const boost::program_options::variables_map& values);

// The required protection of the protection options; throws OptionError for conflicting ones.
// Without any of them: eAuto when the agent's statistics database exists, else eNone.
Protection SelectProtection(const boost::program_options::variables_map& values, bool agentDatabaseExists);

// Proxy, token and time limit. The token is taken from SPEEDTEST_TOKEN only: a token on the command
// line (which the process list shows) is refused with OptionError. A malformed proxy throws
// OptionError, a proxy port of 0 or not a number std::out_of_range("A port number of 0 is invalid").
ConnectionOptions GetConnectionOptions(const boost::program_options::variables_map& values);

// The size-search parameters: host from --server, else from --region, else empty (the pod check's
// region is used then).
TestFileSearch BuildTestFileUrl(const boost::program_options::variables_map& values,
                                const ConnectionOptions& connection, const ServiceSettings& settings);

// The file of a --file value: http only, host of letters, digits, "-", "." and "_", port 80 unless
// given (0 when it is not a number). Throws OptionError for a malformed value.
Url ParseFileUrl(const std::string& text);

// The equivalent cURL command. The token is written as a reference to SPEEDTEST_TOKEN, never in
// the clear, so that the command runs as is in a shell where the variable is set; every text is
// quoted for the shell.
std::string BuildCurlCommand(const Url& file, const ConnectionOptions& options);

}  // namespace veyra::speedtest
