/*
 * Asks the console session who is at the console and who is logged in, and checks the answers
 * before passing them on. GetCurrentConsoleUserInfo builds its result from the name and domain
 * functions and fills it only when both succeed. The different reasons for having no console user
 * end in the same error; the log line tells them apart.
 */
#include "util/consoleuser_us/ConsoleUserInfo.h"

#include <utf8.h>

#include <cerrno>
#include <sstream>

#include "console/ConsoleSession.h"
#include "logging/TraceLog.h"

namespace veyra::util {

namespace {

boost::system::error_code NotConnected() {
    return boost::system::error_code(ENOTCONN, boost::system::generic_category());
}

// Fixed to the ASCII set, so the locale has no say. The bytes of a UTF-8 name may be negative as
// char, for which isspace is undefined.
bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

bool ConsoleUserInfo::IsValid() const { return *this != ConsoleUserInfo{}; }

bool operator==(const ConsoleUserInfo& a, const ConsoleUserInfo& b) {
    return a.m_userId == b.m_userId && a.m_userName == b.m_userName && a.m_domain == b.m_domain;
}

bool operator!=(const ConsoleUserInfo& a, const ConsoleUserInfo& b) { return !(a == b); }

std::string ErrorCodeText(const boost::system::error_code& error) {
    std::ostringstream text;
    // Written as category and value: ENOTCONN on Linux reads generic:107.
    text << error;
    return text.str();
}

boost::system::error_code GetCurrentConsoleUserName(std::string& name) {
    platform::ConsoleUser user;
    // A console that cannot be read has no user for the agent.
    (void)platform::GetConsoleSession()->ReadConsoleUser(user);
    if (user.state == platform::ConsoleUser::eLoginWindow) {
        VEYRA_TRACE(logging::eLogInfo, "'loginwindow' is the current console user - treating as no user");
        return NotConnected();
    }
    if (user.state != platform::ConsoleUser::eUser || user.name.empty()) {
        VEYRA_TRACE(logging::eLogInfo, "No currently-logged in console user");
        return NotConnected();
    }
    // Tested before the copy, so the caller's string receives only valid UTF-8 and stays as it was
    // on failure.
    if (!utf8::is_valid(user.name.begin(), user.name.end())) {
        VEYRA_TRACE(logging::eLogInfo, "Error decoding console user string - treating as no user");
        return NotConnected();
    }
    name = user.name;
    VEYRA_TRACE(logging::eLogInfo, "Got console user %s", name.c_str());
    return {};
}

boost::system::error_code GetConsoleUserDomain(std::string& domain, std::int32_t /*userId*/) {
    domain.clear();
    return {};
}

ConsoleUserInfo GetCurrentConsoleUserInfo(boost::system::error_code& error) {
    ConsoleUserInfo info;
    std::string name;
    error = GetCurrentConsoleUserName(name);
    if (error) {
        VEYRA_TRACE(logging::eLogInfo, "Error retrieving console user info: %s", ErrorCodeText(error).c_str());
        return ConsoleUserInfo{};
    }
    std::string domain;
    error = GetConsoleUserDomain(domain, info.m_userId);
    if (error) {
        VEYRA_TRACE(logging::eLogInfo, "Error retrieving console user domain: %s", ErrorCodeText(error).c_str());
        return ConsoleUserInfo{};
    }
    info.m_userName = std::move(name);
    info.m_domain = std::move(domain);
    return info;
}

// Adds to the set without clearing it. The first word of each line is the name, so the two lines
// "ann tty1" and "ann pts/0" give the single entry ann.
void GetUsersCurrentlyLoggedIn(std::set<std::string>& users) {
    const std::string output = platform::GetConsoleSession()->ReadLoggedInUsers();
    if (output.empty()) {
        VEYRA_TRACE(logging::eLogError, "Error: No users currently logged on to system");
        return;
    }
    std::size_t begin = 0;
    while (begin < output.size()) {
        // A final newline ends the last line; it does not start an empty one.
        const std::size_t end = std::min(output.find('\n', begin), output.size());
        std::size_t nameEnd = begin;
        while (nameEnd < end && !IsWhiteSpace(output[nameEnd])) ++nameEnd;
        // An empty line, or one that starts with white space, has no name; it is logged and the
        // following lines are still read.
        if (nameEnd > begin) {
            users.insert(output.substr(begin, nameEnd - begin));
        } else {
            VEYRA_TRACE(logging::eLogError, "Error: Unexpected console response to the who command");
        }
        // Steps over the newline; when the last line has none, end equals the size and this passes
        // it, which ends the loop.
        begin = end + 1;
    }
}

}  // namespace veyra::util
