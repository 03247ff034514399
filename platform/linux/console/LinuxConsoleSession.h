#pragma once
// The console user from systemd-logind (the active session of seat0; a greeter session is the login
// screen), or, on machines without logind, from the utmp file (the latest login on a local display
// or virtual terminal). The logged-in users come from the "who" command, run without a shell.

#include <string>

#include "console/ConsoleSession.h"

namespace veyra::platform {

class LinuxConsoleSession final : public ConsoleSession {
public:
    enum class Source { eAuto, eLogind, eUtmp };  // eAuto: logind when the system runs systemd
    struct Options {
        Source source = Source::eAuto;
        std::string utmpPath;  // empty: the system's utmp file
        std::string whoProgram = "/usr/bin/who";
    };

    LinuxConsoleSession();
    explicit LinuxConsoleSession(Options options);

    [[nodiscard]] boost::system::error_code ReadConsoleUser(ConsoleUser& user) const override;
    [[nodiscard]] boost::system::error_code WatchConsoleUser(std::unique_ptr<ConsoleUserWatch>& watch) override;
    std::string ReadLoggedInUsers() const override;

    bool UsesLogind() const { return m_useLogind; }

private:
    [[nodiscard]] boost::system::error_code ReadFromLogind(ConsoleUser& user) const;
    [[nodiscard]] boost::system::error_code ReadFromUtmp(ConsoleUser& user) const;

    Options m_options;
    bool m_useLogind = false;
};

}  // namespace veyra::platform
