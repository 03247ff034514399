#pragma once
// Shared by the uninstall tests: reference key derivations made by other programs, and running a
// function in a child process as an unprivileged user.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/TestSupport.h"

namespace veyra::test {

inline constexpr uid_t kNobody = 65534;

// Tests that write through the agent's fixed paths run only under a test root (CTest sets
// VEYRA_ROOT for every test program), never on the machine's own data directory.
inline bool UnderTestRoot() {
    const char* root = std::getenv("VEYRA_ROOT");
    return root != nullptr && *root == '/';
}

// PBKDF2-HMAC-SHA256 (20000 iterations, 32 bytes) as python's hashlib computes it, lower-case hex.
inline std::string PythonPbkdf2(const std::string& token, const std::string& salt) {
    const auto result = RunCommand(
        "/usr/bin/python3 -c 'import hashlib,sys; "
        "print(hashlib.pbkdf2_hmac(\"sha256\", sys.argv[1].encode(), sys.argv[2].encode(), 20000, 32).hex())' " +
        ShellQuote(token) + " " + ShellQuote(salt));
    std::string text = result.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The same derivation by `openssl kdf`, which prints upper-case hex bytes separated by colons.
inline std::string OpensslPbkdf2(const std::string& token, const std::string& salt) {
    const auto result =
        RunCommand("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt " + ShellQuote("pass:" + token) + " -kdfopt " +
                   ShellQuote("salt:" + salt) + " -kdfopt iter:20000 PBKDF2");
    std::string hex;
    for (const char c : result.output)
        if (c != ':' && c != '\n') hex.push_back(c);
    return hex;
}

// Runs `body` in a forked child with the user and group ids of `uid`; the child's exit status
// (the body's result), or -1.
inline int RunAsUser(uid_t uid, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(250);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace veyra::test
