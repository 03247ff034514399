#include "linux/pac/PacParserEvaluator.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pacparser.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veyra::platform {

namespace {
using Clock = std::chrono::steady_clock;

struct Download {
    std::string text;
    bool tooLarge = false;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
    auto* download = static_cast<Download*>(user);
    const size_t bytes = size * count;
    if (download->text.size() + bytes > PacParserEvaluator::kMaxScriptBytes) {
        download->tooLarge = true;
        return 0;
    }
    download->text.append(data, bytes);
    return bytes;
}

bool FetchScript(const std::string& pacUrl, std::chrono::milliseconds limit, std::string& script, std::string& error,
                 bool& timedOut) {
    CURL* curl = curl_easy_init();
    if (!curl) {
        error = "cannot create a transfer";
        return false;
    }
    Download download;
    curl_easy_setopt(curl, CURLOPT_URL, pacUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // the PAC file itself is fetched directly
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit.count())));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) {
        timedOut = code == CURLE_OPERATION_TIMEDOUT;
        error = download.tooLarge ? "PAC file too large" : curl_easy_strerror(code);
        return false;
    }
    if (status != 0 && (status < 200 || status > 299)) {
        error = "PAC server answered HTTP " + std::to_string(status);
        return false;
    }
    script = std::move(download.text);
    return true;
}

int Quiet(const char*, va_list) { return 0; }

// Runs in the child: never returns.
[[noreturn]] void RunChild(int out, const std::string& script, const std::string& targetUrl) {
    pacparser_set_error_printer(Quiet);
    if (!pacparser_init() || !pacparser_parse_pac_string(script.c_str())) _exit(2);
    // The host handed to FindProxyForURL: the URL's authority without user information or port.
    std::string host = targetUrl;
    if (const auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (const auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    if (!host.empty() && host[0] == '[')
        host = host.substr(1, host.find(']') - 1);
    else
        host = host.substr(0, host.find(':'));
    const char* result = pacparser_find_proxy(targetUrl.c_str(), host.c_str());
    if (!result) _exit(3);
    const size_t length = std::strlen(result);
    size_t written = 0;
    while (written < length) {
        const ssize_t n = write(out, result + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(4);
        written += static_cast<size_t>(n);
    }
    _exit(0);
}
}  // namespace

PacEvaluation PacParserEvaluator::EvaluateScript(const std::string& script, const std::string& targetUrl,
                                                 std::chrono::milliseconds timeLimit) {
    PacEvaluation evaluation;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        evaluation.error = std::string("pipe: ") + std::strerror(errno);
        return evaluation;
    }
    const auto deadline = Clock::now() + timeLimit;
    const pid_t child = fork();
    if (child < 0) {
        evaluation.error = std::string("fork: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return evaluation;
    }
    if (child == 0) {
        // The child keeps nothing of the agent open but the pipe: no socket or file of the
        // agent stays alive for as long as a slow script runs.
        int out = fds[1];
        if (out != 3) {
            dup2(out, 3);
            out = 3;
        }
        close_range(4, ~0U, 0);
        RunChild(out, script, targetUrl);
    }
    close(fds[1]);

    std::string answer;
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            timedOut = true;
            break;
        }
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the child closed its end
        if (answer.size() + static_cast<size_t>(n) > 64 * 1024) {
            timedOut = false;
            answer.clear();
            kill(child, SIGKILL);
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (timedOut) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        evaluation.outcome = PacEvaluation::Outcome::kTimedOut;
        evaluation.error = "PAC evaluation timed out";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        evaluation.outcome = PacEvaluation::Outcome::kOk;
        evaluation.result = answer;
    } else {
        evaluation.error = WIFSIGNALED(status) ? "PAC evaluation ended by signal " + std::to_string(WTERMSIG(status))
                                               : "PAC script could not be evaluated";
    }
    return evaluation;
}

PacEvaluation PacParserEvaluator::FindProxyForUrl(const std::string& pacUrl, const std::string& targetUrl,
                                                  std::chrono::milliseconds timeLimit) {
    const auto start = Clock::now();
    PacEvaluation evaluation;
    std::string script;
    bool timedOut = false;
    if (!FetchScript(pacUrl, timeLimit, script, evaluation.error, timedOut)) {
        evaluation.outcome = timedOut ? PacEvaluation::Outcome::kTimedOut : PacEvaluation::Outcome::kFailed;
        return evaluation;
    }
    const auto left = timeLimit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (left.count() <= 0) {
        evaluation.outcome = PacEvaluation::Outcome::kTimedOut;
        evaluation.error = "PAC evaluation timed out";
        return evaluation;
    }
    return EvaluateScript(script, targetUrl, left);
}

}  // namespace veyra::platform
