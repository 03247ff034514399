// veyra-pac-helper: evaluates one proxy auto-configuration script in a process of its own.
//
//   veyra-pac-helper <parent pid> <cpu seconds> <memory bytes> <target URL> <host>
//
// The script arrives on standard input (until its end); the FindProxyForURL answer is written to
// standard output. The helper ends with its parent, runs with limits on CPU time and memory, and
// gives up root before it reads anything.
#include <grp.h>
#include <pacparser.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum ExitCode { kOk = 0, kUsage = 64, kSetup = 65, kInput = 66, kScript = 2, kNoAnswer = 3, kOutput = 4 };

int Quiet(const char*, va_list) { return 0; }

bool ParseNumber(const char* text, unsigned long long& value) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end && *end == '\0';
}

bool DropPrivileges() {
    if (geteuid() != 0) return true;
    uid_t uid = 65534;
    gid_t gid = 65534;
    if (const passwd* nobody = getpwnam("nobody")) {
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
    }
    if (setgroups(0, nullptr) != 0) return false;
    if (setresgid(gid, gid, gid) != 0) return false;
    if (setresuid(uid, uid, uid) != 0) return false;
    return setuid(0) != 0;  // root must be gone for good
}

bool WriteAll(int fd, const char* data, size_t length) {
    size_t written = 0;
    while (written < length) {
        const ssize_t n = write(fd, data + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Ends with the thread that started it; if that is already gone, end at once.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return kSetup;
    unsigned long long parent = 0, cpuSeconds = 0, memoryBytes = 0;
    if (argc != 6 || !ParseNumber(argv[1], parent) || !ParseNumber(argv[2], cpuSeconds) ||
        !ParseNumber(argv[3], memoryBytes) || cpuSeconds == 0 || memoryBytes == 0)
        return kUsage;
    if (static_cast<unsigned long long>(getppid()) != parent) return kSetup;

    const rlimit cpu{cpuSeconds, cpuSeconds + 1};
    const rlimit memory{memoryBytes, memoryBytes};
    const rlimit noCore{0, 0};
    if (setrlimit(RLIMIT_CPU, &cpu) != 0 || setrlimit(RLIMIT_AS, &memory) != 0 || setrlimit(RLIMIT_CORE, &noCore) != 0)
        return kSetup;
    if (!DropPrivileges()) return kSetup;
    // A change of credentials clears the parent-death signal: set it again, and look once more
    // whether the parent is still there.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return kSetup;
    if (static_cast<unsigned long long>(getppid()) != parent) return kSetup;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return kSetup;

    std::string script;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kInput;
        if (n == 0) break;
        script.append(buffer, static_cast<size_t>(n));
    }

    pacparser_set_error_printer(Quiet);
    if (!pacparser_init() || !pacparser_parse_pac_string(script.c_str())) return kScript;
    const char* result = pacparser_find_proxy(argv[4], argv[5]);
    if (!result) return kNoAnswer;
    if (!WriteAll(STDOUT_FILENO, result, std::strlen(result))) return kOutput;
    return kOk;
}
