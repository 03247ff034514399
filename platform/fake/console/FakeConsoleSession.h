#pragma once
// An in-memory console session for tests. Records every request as a line ("read console user",
// "watch", "unwatch", "who"); a test changes the console user and notifies the live watches.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "console/ConsoleSession.h"

namespace veyra::platform {

class FakeConsoleSession final : public ConsoleSession {
public:
    FakeConsoleSession();
    ~FakeConsoleSession() override;

    [[nodiscard]] boost::system::error_code ReadConsoleUser(ConsoleUser& user) const override;
    [[nodiscard]] boost::system::error_code WatchConsoleUser(std::unique_ptr<ConsoleUserWatch>& watch) override;
    std::string ReadLoggedInUsers() const override;

    void SetConsoleUser(ConsoleUser user);
    void SetReadError(boost::system::error_code error);
    void SetWatchError(boost::system::error_code error);
    void SetLoggedInUsersOutput(std::string output);
    // Makes every live watch readable (the console-user key changed).
    void NotifyChange();
    std::size_t LiveWatches() const;

    std::vector<std::string> Requests() const;
    void ClearRequests();

private:
    friend class FakeConsoleUserWatch;
    void Unwatch(int fd);

    mutable std::mutex m_mutex;
    ConsoleUser m_user;
    boost::system::error_code m_readError;
    boost::system::error_code m_watchError;
    std::string m_whoOutput;
    std::set<int> m_watchFds;
    mutable std::vector<std::string> m_requests;
};

}  // namespace veyra::platform
