/*
 * Answers which proxy a PAC script names for a URL. The script is downloaded in this process with
 * libcurl, then evaluated in a separate helper program that gets it over a socket pair and writes
 * its answer back the same way. The fetch and the evaluation can be called one by one, or together
 * under one time limit. Both watch an optional cancel flag between short waits. The helper's
 * answer counts only when the helper has exited with status 0.
 */
#include "linux/pac/PacParserEvaluator.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "fd/ChildDescriptors.h"
#include "proxy/UrlHost.h"

namespace veyra::platform {

namespace {
using Clock = std::chrono::steady_clock;

// Shared with Collect during a transfer. The flag is needed because libcurl reports a refused
// write only as a general write error.
struct Download {
    std::string text;
    bool tooLarge = false;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
    auto* download = static_cast<Download*>(user);
    const size_t bytes = size * count;
    // Checked before the append, so text never exceeds the limit. Returning fewer bytes than were
    // offered makes libcurl end the transfer with an error.
    if (download->text.size() + bytes > PacParserEvaluator::kMaxScriptBytes) {
        download->tooLarge = true;
        return 0;
    }
    download->text.append(data, bytes);
    return bytes;
}

// Fills script on success only. On failure it fills error, and timedOut tells a passed time limit
// from other transfer errors.
bool DownloadScript(const std::string& pacUrl, std::chrono::milliseconds limit, const std::atomic<bool>* cancelled,
                    std::string& script, std::string& error, bool& timedOut) {
    CURL* curl = curl_easy_init();
    if (!curl) {
        error = "cannot create a transfer";
        return false;
    }
    Download download;
    curl_easy_setopt(curl, CURLOPT_URL, pacUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // the PAC file itself is fetched directly
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A name that does not resolve is left to its resolver thread: ending the transfer never
    // waits for it.
    curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // libcurl reads 0 as no limit at all, so a limit of 0 or less becomes 1 ms.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit.count())));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
    // The multi interface is used for a single transfer because it returns between steps, which
    // lets the loop look at the cancel flag; curl_easy_perform would block until the end.
    CURLM* multi = curl_multi_init();
    curl_multi_add_handle(multi, curl);
    CURLcode code = CURLE_OK;
    bool stopped = false;
    for (bool finished = false; !finished;) {
        if (cancelled && cancelled->load()) {
            stopped = true;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                // The transfer's own result arrives in this message; curl_multi_perform reports
                // only failures of the multi handle.
                code = message->data.result;
                finished = true;
            }
        }
        // Wakes on network activity or after 20 ms, so a cancel is noticed soon even on a silent
        // connection.
        if (!finished) curl_multi_poll(multi, nullptr, 0, 20, nullptr);
    }
    long status = 0;
    // Has to come before the cleanup of the handle. The handle is then taken out of the multi
    // handle before either is freed.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    curl_easy_cleanup(curl);
    if (stopped) {
        error = "PAC download cancelled";
        return false;
    }
    if (code != CURLE_OK) {
        timedOut = code == CURLE_OPERATION_TIMEDOUT;
        error = download.tooLarge ? "PAC file too large" : curl_easy_strerror(code);
        return false;
    }
    // Status 0 means that no HTTP answer was involved, as with a file URL. 200 to 299 pass; a 404
    // page would otherwise be evaluated as a script.
    if (status != 0 && (status < 200 || status > 299)) {
        error = "PAC server answered HTTP " + std::to_string(status);
        return false;
    }
    script = std::move(download.text);
    return true;
}

// Guards g_helperPath, which may be set while another thread starts an evaluation.
std::mutex g_helperMutex;
std::string g_helperPath;

bool IsExecutableFile(const std::filesystem::path& path) {
    // With an error code argument a missing or unreachable path gives false instead of an
    // exception.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// An installed program finds the helper in the product's folder under libexec of its own prefix
// (reached from the program's bin or sbin folder); a program of the build tree finds it next to
// itself.
std::string DefaultHelperPath() {
    {
        std::lock_guard lock(g_helperMutex);
        // A path set by SetDefaultHelperPath goes before the search below.
        if (!g_helperPath.empty()) return g_helperPath;
    }
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return VEYRA_PAC_HELPER_NAME;
    const std::filesystem::path folder = self.parent_path();
    for (const char* installed : {VEYRA_PAC_HELPER_FROM_SBINDIR, VEYRA_PAC_HELPER_FROM_BINDIR}) {
        // The path is tidied as text alone, without looking at links on disk.
        const auto candidate = (folder / installed / VEYRA_PAC_HELPER_NAME).lexically_normal();
        if (IsExecutableFile(candidate)) return candidate.string();
    }
    // Returned without a check: if the helper is not there either, the spawn fails and its error
    // names this path.
    return (folder / VEYRA_PAC_HELPER_NAME).string();
}

// Writes the whole script to the helper, then closes the writing side.
bool SendScript(int fd, const std::string& script, Clock::time_point deadline) {
    size_t written = 0;
    while (written < script.size()) {
        // Worked out anew on each round, so interruptions and partial sends do not stretch the
        // deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // MSG_NOSIGNAL turns a helper that has already gone into an error instead of a SIGPIPE for
        // the agent. MSG_DONTWAIT keeps send from blocking past the deadline, as the socket itself
        // is a blocking one.
        const ssize_t n = send(fd, script.data() + written, script.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    // The helper sees the end of the script, while the other direction stays open for its answer.
    return shutdown(fd, SHUT_WR) == 0;
}
}  // namespace

void PacParserEvaluator::SetDefaultHelperPath(const std::string& path) {
    std::lock_guard lock(g_helperMutex);
    g_helperPath = path;
}

PacParserEvaluator::PacParserEvaluator(Options options) : m_options(std::move(options)) {}

// Starts the helper, sends it the script, collects the answer until the helper closes its end,
// then waits for it to exit. The child is reaped on each path after a successful spawn, so no
// zombie is left.
PacEvaluation PacParserEvaluator::EvaluateScript(const std::string& script, const std::string& targetUrl,
                                                 std::chrono::milliseconds timeLimit, const Options& options,
                                                 const std::atomic<bool>* cancelled) {
    PacEvaluation evaluation;
    const std::string helper = options.helperPath.empty() ? DefaultHelperPath() : options.helperPath;
    int fds[2];
    // Both ends close on exec. The copies that dup2 makes for the child's standard input and
    // output do not, and they are what the helper keeps.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        evaluation.error = std::string("socketpair: ") + std::strerror(errno);
        return evaluation;
    }
    // Set before the spawn, so starting the helper counts against the time limit.
    const auto deadline = Clock::now() + timeLimit;
    // A fresh program that holds nothing of the agent but its end of the socket, as standard
    // input and output; it limits itself, gives up root and ends with the calling thread.
    const auto cpuSeconds = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(timeLimit + std::chrono::milliseconds(999)).count());
    const std::string parent = std::to_string(getpid());
    // The derived CPU limit is the time limit rounded up to whole seconds, at least 1: 2001 ms
    // plus 999 is 3000, so 3 s, and 200 ms gives 1 s. A positive value in the options is used
    // instead.
    const std::string cpu = std::to_string(options.cpuSeconds > 0 ? options.cpuSeconds : cpuSeconds);
    const std::string memory = std::to_string(options.memoryLimitBytes);
    const std::string host = UrlHost(targetUrl);
    // Holds pointers into the strings above, which must therefore stay alive and unchanged until
    // posix_spawn has returned.
    std::vector<char*> argv;
    for (const std::string* text : {&helper, &parent, &cpu, &memory, &targetUrl, &host})
        argv.push_back(const_cast<char*>(text->c_str()));
    argv.push_back(nullptr);
    char* const envp[] = {nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Added after the dup2 actions, since the actions run in order and the socket must be
    // duplicated before the other descriptors are closed.
    const int closing = AddCloseOtherDescriptors(actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Ignored signals and the signal mask survive an exec. The helper starts with default handling
    // and nothing blocked, whatever the calling thread had set.
    sigset_t defaults;
    sigfillset(&defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t child = -1;
    // If the closing of descriptors could not be prepared, the helper is not started at all.
    // posix_spawn returns its error number and does not report through errno.
    const int spawnError =
        closing != 0 ? closing : posix_spawn(&child, helper.c_str(), &actions, &attributes, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // This process must drop its copy of the helper's end; while it is open, the read below would
    // never see the end of the answer.
    close(fds[1]);
    if (spawnError != 0) {
        close(fds[0]);
        evaluation.error = "cannot start " + helper + ": " + std::strerror(spawnError);
        return evaluation;
    }

    std::string answer;
    bool timedOut = false;
    bool stopped = false;
    bool tooLong = false;
    // A failed send is not final: the helper may have ended early, and then the read loop meets
    // the end of the stream and the exit status decides.
    if (!SendScript(fds[0], script, deadline)) timedOut = Clock::now() >= deadline;
    for (;;) {
        if (cancelled && cancelled->load()) {
            stopped = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        // Short waits, so that a cancel is seen quickly.
        const int ready = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, cancelled ? 20 : left)));
        if (ready < 0 && errno == EINTR) continue;
        // Nothing arrived in this slice; the top of the loop decides whether the time is up or the
        // flag is set.
        if (ready == 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the helper closed its end
        // An answer of exactly 64 KiB is accepted; a longer one is given up, so the helper cannot
        // make the agent's memory grow without bound.
        if (answer.size() + static_cast<size_t>(n) > 64 * 1024) {
            tooLong = true;
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    // A helper that was given up on may still be running, and waitpid would wait for it. It has
    // not been reaped yet, so the process id still belongs to it.
    if (timedOut || stopped || tooLong) kill(child, SIGKILL);
    int status = 0;
    pid_t waited = -1;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    // Without the helper's exit status its answer is not trusted.
    const bool exitedCleanly = waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const bool signalled = waited == child && WIFSIGNALED(status);
    // Cancel and timeout are tested first, because in those cases the signal in the exit status is
    // the SIGKILL sent above.
    if (stopped) {
        evaluation.error = "PAC evaluation cancelled";
    } else if (timedOut) {
        evaluation.outcome = PacEvaluation::Outcome::kTimedOut;
        evaluation.error = "PAC evaluation timed out";
    } else if (!tooLong && exitedCleanly) {
        evaluation.outcome = PacEvaluation::Outcome::kOk;
        evaluation.result = answer;
    } else {
        evaluation.error = signalled ? "PAC evaluation ended by signal " + std::to_string(WTERMSIG(status))
                                     : "PAC script could not be evaluated";
    }
    return evaluation;
}

PacEvaluation PacParserEvaluator::FindProxyForUrl(const std::string& pacUrl, const std::string& targetUrl,
                                                  std::chrono::milliseconds timeLimit) {
    // Without a cancel flag the evaluation waits for the whole time left instead of in 20 ms
    // slices.
    return FindProxyForUrlUntilCancelled(pacUrl, targetUrl, timeLimit, nullptr);
}

// On success the script's text is in the result field, where EvaluateScript puts the proxy answer.
PacEvaluation PacParserEvaluator::FetchScript(const std::string& pacUrl, std::chrono::milliseconds timeLimit,
                                              const std::atomic<bool>* cancelled) {
    PacEvaluation fetched;
    bool timedOut = false;
    if (!DownloadScript(pacUrl, timeLimit, cancelled, fetched.result, fetched.error, timedOut)) {
        fetched.result.clear();
        fetched.outcome = timedOut ? PacEvaluation::Outcome::kTimedOut : PacEvaluation::Outcome::kFailed;
        return fetched;
    }
    fetched.outcome = PacEvaluation::Outcome::kOk;
    return fetched;
}

// Lets a caller evaluate a script it already holds for another URL; the whole time limit goes to
// the evaluation.
PacEvaluation PacParserEvaluator::EvaluateFetchedScript(const std::string& script, const std::string& targetUrl,
                                                        std::chrono::milliseconds timeLimit,
                                                        const std::atomic<bool>* cancelled) {
    return EvaluateScript(script, targetUrl, timeLimit, m_options, cancelled);
}

PacEvaluation PacParserEvaluator::FindProxyForUrlUntilCancelled(const std::string& pacUrl, const std::string& targetUrl,
                                                                std::chrono::milliseconds timeLimit,
                                                                const std::atomic<bool>* cancelled) {
    const auto start = Clock::now();
    const auto fetched = FetchScript(pacUrl, timeLimit, cancelled);
    if (fetched.outcome != PacEvaluation::Outcome::kOk) return fetched;
    // The download and the evaluation share the limit: of 5000 ms with 1200 spent on the download,
    // 3800 are left for the helper.
    const auto left = timeLimit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (left.count() <= 0) {
        PacEvaluation evaluation;
        evaluation.outcome = PacEvaluation::Outcome::kTimedOut;
        evaluation.error = "PAC evaluation timed out";
        return evaluation;
    }
    return EvaluateScript(fetched.result, targetUrl, left, m_options, cancelled);
}

std::shared_ptr<PacEvaluator> CreateMachinePacEvaluator() { return std::make_shared<PacParserEvaluator>(); }

}  // namespace veyra::platform
