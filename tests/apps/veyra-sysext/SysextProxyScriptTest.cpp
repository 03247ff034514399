// The running service against a hostile proxy-script server: the machine's PAC URL (in the agent's
// proxy store) serves a script with a 200 KB PROXY entry. The service reads it at start, reports
// the proxies it found and stops cleanly on SIGTERM. The script server runs in the service's own
// network namespace (python's http.server on its loopback device).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "paths/PathResolver.h"

// Builds a temporary machine root, spawns the service in its own network namespace beside the
// script server, and polls the diagnostic log until the expected proxy line appears, the service
// ends or 60 s pass. Both processes are then signalled and the root deleted before the outcome is
// checked, so a failed expectation there leaves nothing running.
extern char** environ;

namespace veyra::test::sysext_pac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every diagnostic-log file's text in the data directory.
std::string DiagnosticText(const fs::path& dataDirectory) {
    std::string text;
    std::error_code ec;
    // The error_code overloads throw nothing: on a failure the loop ends and the text gathered so
    // far is returned, which suits a caller that polls.
    for (fs::directory_iterator it(dataDirectory, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("veyr-agent-log-", 0) == 0) text += ReadAll(it->path());
    return text;
}

TEST(SysextProxyScript, HugeProxyEntryOfTheMachinesPacIsReadAndTheServiceStopsCleanly) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for a network namespace";
    // mkdtemp replaces the X's in place, so this has to be a writable array, and root is taken
    // from it only afterwards.
    char pattern[] = "/tmp/veyra-sysext-pac-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    // Joined as strings because the path operator / would drop root if its right side were
    // absolute.
    const fs::path data = root.string() + std::string(platform::kDataDirectory);
    const fs::path scripts = root / "scripts";
    fs::create_directories(data);
    fs::create_directories(scripts);
    std::ofstream(scripts / "wpad.pac") << "function FindProxyForURL(url, host) {\n  return \"PROXY "
                                        << std::string(200 * 1024, 'a') << ":8080; PROXY 10.0.0.7:3128; DIRECT\";\n}\n";
    // Port 18080 of the namespace's own loopback device: nothing else lives there.
    std::ofstream(data / "network-proxies.json")
        << "{\"primary\":\"eth0\",\"services\":{\"eth0\":{\"ProxyAutoConfigEnable\":1,"
           "\"ProxyAutoConfigURLString\":\"http://127.0.0.1:18080/wpad.pac\"}}}";

    std::vector<std::string> env;
    // Inherited values are left out so that the entry added below is the only VEYRA_ROOT, and the
    // service does not notify a manager of the test run.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (entry.rfind("VEYRA_ROOT=", 0) != 0 && entry.rfind("NOTIFY_SOCKET=", 0) != 0) env.push_back(entry);
    }
    env.push_back("VEYRA_ROOT=" + root.string());
    std::vector<char*> envp;
    // These pointers refer into env's strings, so env must not change from here until the spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path serverPid = root / "server.pid";
    std::string unshare = "/usr/bin/unshare";
    std::string netOption = "--net";
    std::string shell = "/bin/sh";
    std::string shellOption = "-c";
    // The namespace starts with its loopback down. The nc loop holds the service back until the
    // server accepts connections, and exec keeps the spawned pid, so signals sent to it reach the
    // service.
    std::string script =
        "ip link set lo up || exit 1\n"
        "python3 -m http.server 18080 --bind 127.0.0.1 --directory '" +
        scripts.string() + "' >/dev/null 2>&1 &\necho $! > '" + serverPid.string() +
        "'\nuntil nc -z 127.0.0.1 18080; do sleep 0.05; done\nexec \"$0\"";
    std::string program = VEYRA_SYSEXT_PATH;
    char* argv[] = {unshare.data(), netOption.data(), shell.data(), shellOption.data(),
                    script.data(),  program.data(),   nullptr};
    pid_t service = -1;
    ASSERT_EQ(posix_spawn(&service, unshare.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    bool found = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    bool ended = false;
    while (!found && !ended && std::chrono::steady_clock::now() < deadline) {
        // The short proxy is expected first although the script names it second; matching eight
        // a's avoids depending on how much of the 204800 is logged.
        found = DiagnosticText(data).find("Known proxies: 10.0.0.7:3128(R); aaaaaaaa") != std::string::npos;
        // With WNOHANG a running child gives 0. Once the pid is returned the child is reaped, so
        // it must not be signalled or waited for again.
        ended = ::waitpid(service, &status, WNOHANG) == service;
        if (!found && !ended) std::this_thread::sleep_for(50ms);
    }
    if (!ended) {
        ::kill(service, SIGTERM);
        ::waitpid(service, &status, 0);
    }
    std::ifstream pidFile(serverPid);
    pid_t server = -1;
    // Zero or a negative pid would make kill signal a whole process group or more.
    if (pidFile >> server && server > 0) {
        ::kill(server, SIGTERM);
    }
    std::error_code ignored;
    // Read before the root is deleted, for the failure message below.
    const std::string log = DiagnosticText(data);
    fs::remove_all(root, ignored);

    EXPECT_TRUE(found) << log.substr(0, 4000);
    ASSERT_FALSE(ended) << "the service ended by itself, status " << status;
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace veyra::test::sysext_pac
