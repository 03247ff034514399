/*
 * Turns a command line into one speed-test session and an exit code. RunSpeedTestCommand puts the
 * signal handling around SpeedtestMain, which parses the options, answers help and version itself
 * and leaves the rest to Run. Run attaches the collectors before the file search or the test emits
 * its records, then either finds a test file or measures with one. A pod check made during the
 * search stays in podCheck, and the first pass reuses it. A recorded interruption outranks the
 * result of the work.
 */
#include "speedtest_us_dsk/SpeedTestCommand.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "logging/TraceLog.h"
#include "speedtest_us_dsk/Interruption.h"
#include "speedtest_us_dsk/SpeedTestCollectors.h"
#include "speedtest_us_dsk/SpeedTestError.h"
#include "speedtest_us_dsk/SpeedTestOptions.h"
#include "speedtest_us_dsk/SpeedTestRequest.h"
#include "speedtest_us_dsk/handlers/PrintingHandler.h"
#include "speedtest_us_dsk/handlers/SqliteHandler.h"
#include "util/statspath_us/StatsPath.h"

namespace veyra::speedtest {

using namespace logging;
namespace po = boost::program_options;

namespace {

// Fills path as well as answering, so path may be set although the result is false. symlink_status
// does not follow a final link: a link whose target is gone still counts as existing. An exception
// from the path lookup counts as no database.
bool AgentDatabaseExists(std::filesystem::path& path) {
    try {
        path = util::GetStatsFilePath();
        std::error_code error;
        return std::filesystem::exists(std::filesystem::symlink_status(path, error));
    } catch (const std::exception&) {
        return false;
    }
}

void PrintCurl(const Url& file, const ConnectionOptions& options) {
    std::cout << std::endl << "Equivalent cURL command:" << std::endl;
    std::cout << "  " << BuildCurlCommand(file, options) << std::endl;
}

// The measurement and test-file modes after the command line was parsed; throws on failures of
// preparation.
int Run(const ProgramOptions& options, Collectors& collectors) {
    const po::variables_map& values = options.values;
    const std::string unit = SelectRateUnit(values);
    const ConnectionOptions connection = GetConnectionOptions(values);
    const ServiceSettings settings = LoadServiceSettings();
    PodCheck podCheck;

    if (values.count("get_file")) {
        auto printing = handlers::MakePrintingHandlerForUnit(unit, std::cout);
        // The vector belongs to SpeedtestMain, so the collectors are still there when Run returns
        // or throws.
        collectors = MakePrintingCollectors(printing);
        const Url file = GetTestFile(settings, BuildTestFileUrl(values, connection, settings), podCheck);
        // A failed search comes back as an empty host with port 0, which ends this mode with exit
        // code 1.
        if (file.host.empty() || file.port == 0) return 1;
        std::cout << FileUrl(file) << std::endl;
        if (values.count("show_curl")) PrintCurl(file, connection);
        return 0;
    }

    // Every check of the command line comes before the result database is opened or created.
    std::filesystem::path agentDatabase;
    const bool agentDatabaseExists = AgentDatabaseExists(agentDatabase);
    const Protection protection = SelectProtection(values, agentDatabaseExists);
    const std::string fileText = values["file"].as<std::string>();
    std::optional<Url> givenFile;
    if (!fileText.empty()) {
        givenFile = ParseFileUrl(fileText);
        if (givenFile->host.empty() || givenFile->port == 0)
            throw std::runtime_error("Could not calculate file to test");
    }

    std::string databasePath = values["output"].as<std::string>();
    // Without --output, results go to the agent's own database, but just for root and when that
    // database is already there, so this default does not create one.
    if (databasePath.empty() && ::getuid() == 0 && agentDatabaseExists) databasePath = agentDatabase.string();

    auto printing = handlers::MakePrintingHandlerForUnit(unit, std::cout);
    collectors = MakePrintingCollectors(printing);
    if (!databasePath.empty()) {
        auto database = std::make_shared<handlers::SqliteHandler>(databasePath);
        for (auto& collector : MakeSqliteCollectors(database)) collectors.push_back(std::move(collector));
    }

    const Url file =
        givenFile ? *givenFile : GetTestFile(settings, BuildTestFileUrl(values, connection, settings), podCheck);
    // GetTestFile sets file.error for a refusal by the service or an interruption; other failures
    // get the general text.
    if (file.host.empty() || file.port == 0)
        throw std::runtime_error(file.error ? file.error.message() : "Could not calculate file to test");

    SpeedTestParameters parameters;
    parameters.num_runs = values["num_runs"].as<U16>().value;
    parameters.protection = protection;
    parameters.file = file;
    parameters.comment = values["comment"].as<std::string>();
    parameters.connection = connection;

    bool bypassRefused = false;
    boost::system::error_code result = RunSpeedTest(settings, parameters, podCheck, false);
    // The second pass, around the tunnel, needs a first pass that succeeded; its result then
    // replaces the first one and decides the exit code.
    if (!result && protection == eAuto && InterruptSignal() == 0)
        result = RunSpeedTest(settings, parameters, podCheck, true, &bypassRefused);
    if (!result) {
        if (values.count("show_curl")) PrintCurl(file, parameters.connection);
        return 0;
    }
    // The category is compared too, because the same number in another category means a different
    // error. A mismatch prints no line here but still sets the exit code.
    const bool mismatch = result.category() == boost::system::generic_category() &&
                          (result.value() == ENOTCONN || result.value() == EISCONN);
    if (bypassRefused)
        std::cerr << "Error running speedtest: Bypass request failed" << std::endl;
    else if (!mismatch)
        std::cerr << "Error running speedtest: " << result.message() << std::endl;
    // The system keeps the low 8 bits of the exit status: a value that would read as success fails with 1.
    return (result.value() & 0xff) != 0 ? result.value() : 1;
}

}  // namespace

int SpeedtestMain(int argc, char** argv) {
    ProgramOptions options;
    try {
        options = ParseProgramOptions(argc, argv);
        // Both steps come before help and version are looked at, so a bad region fails even
        // together with --help. The detail goes to the trace, the user sees a general line.
        GetSanitizedProgramOptions(options);
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "Could not parse program options: %s", error.what());
        std::cerr << "Unable to parse program options." << std::endl;
        return 1;
    }
    if (options.values.count("help")) {
        std::cout << *options.description << std::endl;
        return 0;
    }
    if (options.values.count("version")) {
        std::cout << kToolTitle << std::endl << "Version: " << kToolVersion << std::endl;
        return 0;
    }
    Collectors collectors;
    int code = 1;
    try {
        code = Run(options, collectors);
    } catch (const std::exception& error) {
        std::cerr << "Error running speedtest: " << error.what() << std::endl;
        code = 1;
    }
    collectors.clear();
    // Follows the shell convention: SIGINT, number 2, gives 130, even if the work had already
    // succeeded.
    if (const int signal = InterruptSignal()) return 128 + signal;
    return code;
}

int RunSpeedTestCommand(int argc, char** argv) {
    int code = 0;
    {
        // The inner scope ends the handlers' life before the default action is restored and the
        // signal raised again below.
        ScopedInterruptHandlers handlers;
        code = SpeedtestMain(argc, argv);
    }
    if (const int signal = InterruptSignal()) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }
    return code;
}

}  // namespace veyra::speedtest
