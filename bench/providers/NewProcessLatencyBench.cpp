// The first connection and the first name lookup of new processes against those of a process that
// has made many, for scripts/lab/new-connection-latency.sh, which runs it with and without the
// agent (and with and without many other processes on the machine):
//   --connections SERVER PORT MARK COUNT known|new [PAUSE_US]   connect, 64-byte request, 64-byte
//       answer, close; "known": COUNT of them in this process (after 20 unmeasured), PAUSE_US
//       (default 0) slept between two of them (a known process whose connections come as far apart
//       as new processes' do, so that the agent is as idle before each); "new": one in each of COUNT
//       new processes (this program started again for each), each timing its own. A mark other
//       than 0 goes on each socket (SO_MARK).
//   --lookups NAME COUNT known|new                    getaddrinfo of NAME (IPv4), the same way.
//   --hold-processes PROCESSES DESCRIPTORS             that many processes holding that many
//       sockets between them; "ready" once they do; each stopped by its pid when input ends.
//   --background SERVER PORT PAUSE_US                  such connections one after another, a pause
//       between them, until SIGTERM; then prints "flows <connections made>" (a load beside a
//       measured run).
// Prints "p50 <us> p99 <us>". Exit status other than 0 when anything failed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t kMessage = 64;
constexpr int kWarmUp = 20;

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// One timed connection; a negative figure when it failed.
double OneConnection(const sockaddr_in& address, uint32_t mark) {
    char request[kMessage] = {'q'};
    char answer[kMessage];
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::write(fd, request, sizeof request) != static_cast<ssize_t>(sizeof request)) {
        ::close(fd);
        return -1;
    }
    std::size_t got = 0;
    while (got < sizeof answer) {
        const ssize_t n = ::read(fd, answer + got, sizeof answer - got);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return Since(start);
}

double OneLookup(const char* name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const int failed = ::getaddrinfo(name, nullptr, &hints, &found);
    const double took = Since(start);
    if (failed != 0) return -1;
    ::freeaddrinfo(found);
    return took;
}

int Report(std::vector<double> samples) {
    if (samples.empty()) return 1;
    std::sort(samples.begin(), samples.end());
    std::printf("p50 %.1f p99 %.1f\n", samples[samples.size() / 2], samples[samples.size() * 99 / 100]);
    return 0;
}

// This program started again with these arguments; its one figure from its output.
double InNewProcess(const std::vector<std::string>& arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    static std::string self = [] {
        char path[4096] = {};
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
    }();
    argv.push_back(self.data());
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char text[64] = {};
    std::size_t got = 0;
    while (spawned == 0 && got < sizeof text - 1) {
        const ssize_t n = ::read(out[0], text + got, sizeof text - 1 - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(out[0]);
    int status = 1;
    if (spawned == 0) ::waitpid(pid, &status, 0);
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::strtod(text, nullptr);
}

int Measure(bool fresh, int count, const std::vector<std::string>& one, const std::function<double()>& here,
            long pauseUs = 0) {
    std::vector<double> samples;
    for (int i = 0; i < count + kWarmUp; ++i) {
        if (pauseUs > 0 && i > 0) ::usleep(static_cast<useconds_t>(pauseUs));
        const double took = fresh ? InNewProcess(one) : here();
        if (took < 0) return 3;
        if (i >= kWarmUp) samples.push_back(took);
    }
    return Report(samples);
}

// Processes holding sockets until the input ends; then each is stopped by its pid.
int HoldProcesses(int processes, int descriptors) {
    const int each = std::max(1, descriptors / std::max(1, processes));
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(each) + 64;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return 2;
    std::vector<pid_t> holders;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0) break;
        if (pid == 0) {
            ::close(ready[0]);
            for (int k = 0; k < each; ++k)
                if (::socket(AF_INET, SOCK_DGRAM, 0) < 0) ::_exit(3);
            const char byte = 'r';
            if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
            ::close(ready[1]);
            for (;;) ::pause();
        }
        holders.push_back(pid);
    }
    ::close(ready[1]);
    std::size_t readyCount = 0;
    char byte;
    while (readyCount < holders.size() && ::read(ready[0], &byte, 1) == 1) ++readyCount;
    ::close(ready[0]);
    const bool ok = holders.size() == static_cast<std::size_t>(processes) && readyCount == holders.size();
    if (ok) {
        std::printf("ready\n");
        std::fflush(stdout);
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
    }
    for (const pid_t pid : holders) ::kill(pid, SIGKILL);
    for (const pid_t pid : holders) ::waitpid(pid, nullptr, 0);
    return ok ? 0 : 5;
}

std::atomic<bool> g_stop{false};

// Connections until SIGTERM (which interrupts a blocking call: no SA_RESTART); failed ones are
// counted too, as the service saw them.
int Background(const sockaddr_in& address, long pauseUs) {
    struct sigaction stop {};
    stop.sa_handler = [](int) { g_stop = true; };
    ::sigemptyset(&stop.sa_mask);
    if (::sigaction(SIGTERM, &stop, nullptr) != 0) return 2;
    long flows = 0;
    while (!g_stop) {
        (void)OneConnection(address, 0);
        ++flows;
        if (pauseUs > 0 && !g_stop) ::usleep(static_cast<useconds_t>(pauseUs));
    }
    std::printf("flows %ld\n", flows);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    ::signal(SIGPIPE, SIG_IGN);
    if (args.size() == 4 && args[0] == "--one-connection") {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(std::atoi(args[2].c_str())));
        if (::inet_pton(AF_INET, args[1].c_str(), &address.sin_addr) != 1) return 2;
        const double took = OneConnection(address, static_cast<uint32_t>(std::strtoul(args[3].c_str(), nullptr, 0)));
        if (took < 0) return 3;
        std::printf("%.1f\n", took);
        return 0;
    }
    if (args.size() == 2 && args[0] == "--one-lookup") {
        const double took = OneLookup(args[1].c_str());
        if (took < 0) return 3;
        std::printf("%.1f\n", took);
        return 0;
    }
    if ((args.size() == 6 || args.size() == 7) && args[0] == "--connections") {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(std::atoi(args[2].c_str())));
        if (::inet_pton(AF_INET, args[1].c_str(), &address.sin_addr) != 1) return 2;
        const auto mark = static_cast<uint32_t>(std::strtoul(args[3].c_str(), nullptr, 0));
        const long pauseUs = args.size() == 7 ? std::atol(args[6].c_str()) : 0;
        return Measure(
            args[5] == "new", std::atoi(args[4].c_str()), {"--one-connection", args[1], args[2], args[3]},
            [&] { return OneConnection(address, mark); }, pauseUs);
    }
    if (args.size() == 4 && args[0] == "--background") {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(std::atoi(args[2].c_str())));
        if (::inet_pton(AF_INET, args[1].c_str(), &address.sin_addr) != 1) return 2;
        return Background(address, std::atol(args[3].c_str()));
    }
    if (args.size() == 4 && args[0] == "--lookups")
        return Measure(args[3] == "new", std::atoi(args[2].c_str()), {"--one-lookup", args[1]},
                       [&] { return OneLookup(args[1].c_str()); });
    if (args.size() == 3 && args[0] == "--hold-processes")
        return HoldProcesses(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()));
    std::fprintf(
        stderr,
        "usage: %s --connections SERVER PORT MARK COUNT known|new [PAUSE_US] | --lookups NAME COUNT known|new | "
        "--hold-processes PROCESSES DESCRIPTORS | --background SERVER PORT PAUSE_US\n",
        argv[0]);
    return 2;
}
