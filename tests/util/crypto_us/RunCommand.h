/*
 * Writes the input to a temporary file, forks, wires that file and a pipe to the child's standard
 * streams, and collects output until the child closes its end. Because the input is stored in full
 * before the fork, parent and child cannot block on each other. The hex helpers bring raw bytes
 * and tool output to one comparable form.
 */
#pragma once
// Runs a program with an argument vector (no shell), feeding it stdin bytes and returning its
// exit status and standard output. For cross-checks against command-line tools in tests.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace veyra::test {

struct CommandResult {
    // Stays -1 if setup or fork fails or a signal ends the child; 127 is what the child returns
    // when execvp fails.
    int status = -1;
    std::string out;
};

inline CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = {}) {
    CommandResult result;
    char inputPath[] = "/tmp/veyra-cmd-in-XXXXXX";
    const int inputFd = mkstemp(inputPath);
    if (inputFd < 0) return result;
    // The open descriptor keeps the data alive, so nothing is left in /tmp on any return path.
    unlink(inputPath);
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = write(inputFd, input.data() + written, input.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // The child inherits this file offset; without the rewind it would start at end of file.
    lseek(inputFd, 0, SEEK_SET);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        close(inputFd);
        return result;
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(inputFd, STDIN_FILENO);
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        close(inputFd);
        execvp(args[0], args.data());
        // Skips exit handlers and the flushing of stdio buffers copied from the parent.
        _exit(127);
    }
    // While the parent holds a write end, the read loop below would never see end of file.
    close(pipeFds[1]);
    close(inputFd);
    char chunk[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0) result.out.append(chunk, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

// Lower-case hexadecimal of the bytes, for comparing with tool output.
inline std::string ToHex(const void* data, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < length; ++i) {
        // Unsigned bytes keep the index within 0 to 15: 0xAB gives "a", then "b".
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

// Tool output ("AB:CD:..." or "abcd...\n") reduced to lower-case hexadecimal digits only.
inline std::string NormalizeHex(const std::string& text) {
    std::string hex;
    for (char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
            hex.push_back(c);
        else if (c >= 'A' && c <= 'F')
            hex.push_back(static_cast<char>(c - 'A' + 'a'));
    }
    return hex;
}

inline std::string FromHex(const std::string& hex) {
    std::string bytes;
    // Takes digits in pairs, so "0aff" gives two bytes and an odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    return bytes;
}

}  // namespace veyra::test
