// Stands in for the console user's status application in the uninstall tests (built as
// "veyra-status"): SIGUSR1 asks for the uninstall, SIGHUP starts it, SIGTERM ends the program.
//   veyra-status <pipe> <answer> answer|silent|hold
// answer: writes the answer and a line feed to the pipe and closes it; silent: never opens the
// pipe; hold: writes the answer and keeps the pipe open. Each signal is noted on standard output.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    std::printf("ready\n");
    bool requested = false;
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) return 1;
        std::printf("%s\n", sigabbrev_np(signal));
        if (signal == SIGTERM) return 0;
        if (signal == SIGUSR1) requested = true;
        if (signal != SIGHUP || !requested || std::strcmp(argv[3], "silent") == 0) continue;
        const int fd = open(argv[1], O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const std::string line = std::string(argv[2]) + "\n";
        (void)!write(fd, line.data(), line.size());
        if (std::strcmp(argv[3], "hold") != 0) close(fd);
    }
}
