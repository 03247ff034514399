// purge-helper: removes the agent from the machine. Runs as root (pkexec through the uninstaller
// application, or an administrator directly). When an uninstall token is configured, the token is
// read from standard input ("purge-helper -ut -") or asked of the uninstaller application over its
// socket ("purge-helper --uninstaller"); it never travels on the command line.

#include <openssl/crypto.h>
#include <poll.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/UninstallTokenAndPrivacy.h"
#include "paths/PathResolver.h"
#include "purge_us/PurgeLog.h"
#include "purge_us/UninstallTokenCheck.h"
#include "purge_us/UninstallTool.h"
#include "purge_us/UninstallerChannel.h"

#ifndef VEYRA_INTERCEPT_CERT_THUMBPRINT
// A build can define its own thumbprint before this point, and this definition then steps aside.
#define VEYRA_INTERCEPT_CERT_THUMBPRINT "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
#endif

namespace {

using namespace veyra::purge;
using namespace std::chrono_literals;

constexpr int kTokenAttempts = 3;
// Both the default and the upper bound: SecondsFromEnvironment can shorten this wait but not
// lengthen it.
constexpr std::chrono::milliseconds kTokenInputLimit = 120s;
constexpr auto kUninstallerConnectLimit = 60s;

// Overwrites the characters in place before clearing, since clear() alone only resets the length
// and leaves them in the buffer. OPENSSL_cleanse is used because the compiler may drop a plain
// memset.
void Wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// One line from standard input within the time limit, without its line end.
bool ReadTokenLine(std::string& token, std::chrono::milliseconds limit) {
    // The limit covers the whole line: the time left is worked out again before each byte, so slow
    // typing does not extend it. Reading single bytes straight from the descriptor leaves whatever
    // follows the newline unread.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    token.clear();
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready <= 0) return false;
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        // End of input or a read error also ends the line, so a token piped in without a newline
        // still counts; with nothing read the call fails.
        if (n <= 0) return !token.empty();
        if (c == '\n') break;
        token.push_back(c);
        if (token.size() > kMaxTokenLength) return false;
    }
    // Lines that end in CR LF lose the CR here, or it would be checked as part of the token.
    if (!token.empty() && token.back() == '\r') token.pop_back();
    return true;
}

// The user the uninstaller socket is made for: the one who asked pkexec (or sudo) for rights.
uid_t RequestingUser(uid_t realUidAtStart) {
    // pkexec's variable wins over sudo's. An empty value is skipped because strtoul would read it
    // as 0, which is root. "1000" gives 1000, while "1000x" leaves end on the x and the next name
    // is tried. 0xffffffff is left out because it is the reserved value (uid_t)-1.
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        char* end = nullptr;
        const unsigned long uid = std::strtoul(value, &end, 10);
        if (*end == '\0' && uid < 0xffffffffUL) return static_cast<uid_t>(uid);
    }
    return realUidAtStart;
}

// Keeps only the hex digits, so a spaced value such as "AB 0C" becomes "AB0C". The result is empty
// when no digit differs from 0.
std::string Thumbprint() {
    std::string digits;
    for (const char* p = VEYRA_INTERCEPT_CERT_THUMBPRINT; *p; ++p)
        if (std::isxdigit(static_cast<unsigned char>(*p))) digits.push_back(*p);
    if (digits.find_first_not_of('0') == std::string::npos) return {};  // not set for this build
    return digits;
}

// The fallback is also the ceiling: with 120 s, "30" gives 30 s, while "0", "121" and "abc" (read
// as 0) all give 120 s.
std::chrono::milliseconds SecondsFromEnvironment(const char* name, std::chrono::milliseconds fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr) return fallback;
    const long seconds = std::strtol(value, nullptr, 10);
    if (seconds < 1 || seconds > fallback.count() / 1000) return fallback;
    return std::chrono::seconds(seconds);
}

constexpr const char* kUsage =
    "Usage: purge-helper [-ut -] (the uninstall token, when one is configured, is read from standard input)";

// The argument lists the tool takes: none, "-ut -" (the token on standard input) and
// "--uninstaller" (the uninstaller application's own). Anything else may be a typo, and a tool
// that removes the product does nothing on a typo.
bool ArgumentsAreKnown(int argc, char** argv) {
    if (argc == 1) return true;
    if (argc == 2) return std::strcmp(argv[1], "--uninstaller") == 0;
    return argc == 3 && std::strcmp(argv[1], "-ut") == 0 && std::strcmp(argv[2], "-") == 0;
}

// A wrong token ends with the same exit status as a bad argument list; the message tells them
// apart.
int InvalidToken() {
    std::printf("Invalid uninstall token\n");
    LogDefault("Invalid uninstall token");
    return eExitArguments;
}

}  // namespace

int main(int argc, char** argv) {
    ::openlog("purge-helper", LOG_PID, LOG_USER);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Read before setuid(0), which overwrites the real uid; RequestingUser falls back on this
    // value.
    const uid_t realUidAtStart = ::getuid();
    // Comes before any other work because ValidateHelper in the uninstaller starts the tool
    // without rights and compares both this text and the exit status. A change to either has to be
    // made in both programs.
    if (::geteuid() != 0) {
        std::printf("Administrative privileges are required to uninstall %s\n", kProductWord);
        return eExitNotRoot;
    }
    // With effective uid 0 this makes the real and saved uids root as well.
    if (::setuid(0) != 0) {
        std::printf("Error getting correct privileges");
        return eExitNoRealRoot;
    }

    if (!ArgumentsAreKnown(argc, argv)) {
        std::printf("%s\n", kUsage);
        LogError("Invalid arguments");
        return eExitArguments;
    }

    const bool forUninstaller = argc == 2 && std::strcmp(argv[1], "--uninstaller") == 0;
    HelperChannel channel;
    // The socket and its folder are the tool's own: gone when it ends, whatever the outcome.
    struct SocketFolder {
        HelperChannel& channel;
        // Runs on each return below. The channel is declared earlier, so it still exists here, and
        // it is closed first because rmdir removes only an empty folder.
        ~SocketFolder() {
            channel.Close();
            (void)::rmdir(veyra::platform::ResolveSystemPath(kSocketDirectory).c_str());
        }
    } socketFolder{channel};
    // A window that does not connect is no error at this point: when no token is configured, the
    // removal goes on without it.
    if (forUninstaller && channel.Listen(RequestingUser(realUidAtStart)))
        (void)channel.Accept(kUninstallerConnectLimit);

    if (veyra::config::UninstallTokenExists()) {
        const auto tokenLimit = SecondsFromEnvironment("VEYRA_PURGE_TOKEN_SECONDS", kTokenInputLimit);
        std::string token;
        if (forUninstaller) {
            bool accepted = false;
            // RequestToken is told 3, 2, then 1 attempts left, and each wrong token is answered
            // with what remains after it: 2, 1, 0. A request that fails breaks out with accepted
            // still false, so it ends like three wrong tokens.
            for (int attempt = 0; attempt < kTokenAttempts && !accepted; ++attempt) {
                if (!channel.RequestToken(kTokenAttempts - attempt, token, tokenLimit)) break;
                accepted = veyra::config::ValidateUninstallToken(token);
                Wipe(token);
                if (!accepted) channel.SendLine("token-invalid\t" + std::to_string(kTokenAttempts - attempt - 1));
            }
            if (!accepted) {
                channel.SendLine("token-refused");
                return InvalidToken();
            }
            channel.SendLine("token-accepted");
        } else {
            // ArgumentsAreKnown has let only three forms through, so an argc other than 3 means no
            // arguments here.
            if (argc != 3) {
                std::printf("Wrong number of arguments, requires uninstall token/password\n");
                LogError("Wrong number of arguments, requires uninstall token/password");
                return eExitArguments;
            }
            const bool read = ReadTokenLine(token, tokenLimit);
            const bool valid = read && veyra::config::ValidateUninstallToken(token);
            Wipe(token);
            if (!valid) return InvalidToken();
        }
    }

    InstallLayout layout;
    layout.agentProgram = veyra::platform::ResolveSystemPath(VEYRA_AGENT_PROGRAM);
    // realpath with a null buffer returns allocated memory, hence the free. When it fails, for
    // instance because the program is already gone, the unresolved path is kept.
    if (char* real = ::realpath(layout.agentProgram.c_str(), nullptr)) {
        layout.agentProgram = real;
        std::free(real);
    }
    layout.statusProgram = veyra::platform::ResolveSystemPath(VEYRA_STATUS_PROGRAM);
    if (char* real = ::realpath(layout.statusProgram.c_str(), nullptr)) {
        layout.statusProgram = real;
        std::free(real);
    }
    layout.installedFiles = veyra::platform::ResolveSystemPath(VEYRA_INSTALLED_FILES);
    layout.installedFolders = veyra::platform::ResolveSystemPath(VEYRA_INSTALLED_FOLDERS);
    layout.installedFilesPrefix = veyra::platform::GetPathResolver()->Root();
    layout.dataDirectory = veyra::platform::DataDirectory();
    layout.runtimeDirectory = veyra::platform::ResolveSystemPath("/run/veyra-agent");
    layout.certificateDirectory = veyra::platform::ResolveSystemPath("/usr/local/share/ca-certificates");
    layout.thumbprint = Thumbprint();
    // An empty prefix means the real root. Under any other root the trust store and systemd flags
    // stay off. sd_booted returns a negative value on error, so only a positive one counts.
    const bool realSystem = layout.installedFilesPrefix.empty();
    layout.systemTrustStore = realSystem;
    layout.systemd = realSystem && sd_booted() > 0;
    ToolTimings timings;
    // The built-in limits serve as defaults and ceilings alike, so the environment can only
    // shorten them.
    timings.stopLimit = SecondsFromEnvironment("VEYRA_PURGE_STOP_SECONDS", timings.stopLimit);
    timings.answerLimit = SecondsFromEnvironment("VEYRA_PURGE_ANSWER_SECONDS", timings.answerLimit);
    return RunUninstall(layout, timings, channel, stdout);
}
