#pragma once
// What the local accounts may write to the agent's logs through the status application's log command
// (2001): every account a short burst and then a steady rate, and a bound of lines and bytes per local
// day; all accounts but root together a bound of bytes per day, so that the day's log file stays
// bounded whatever the number of accounts that write to it. A line past a bound is dropped and counted:
// the log says once a day that an account's lines are dropped, and says how many with that account's
// next line that is taken (the lines of a previous day with the first line of the new one).
//
// Bounds are checked as each line arrives; the table holds at most `maxUsers` accounts and is emptied
// when the day changes, so its size is bounded too.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

namespace veyra {

struct UserLogLimits {
    // Lines one account may send at once, then lines a minute.
    std::size_t burstLines = 20;
    std::size_t linesPerMinute = 30;
    // Lines and bytes one account may have written in a local day: the bytes of each line as the log
    // writes it (with its sender, escaped and cut), which the caller gives.
    std::size_t linesPerDay = 1000;
    std::size_t bytesPerDay = 256 * 1024;
    // Bytes (as written) all accounts but root together may have written in a local day.
    std::size_t allUsersBytesPerDay = 4 * 1024 * 1024;
    // Accounts counted in a day; the lines of any further account are dropped as over the common bound.
    std::size_t maxUsers = 4096;
    // The clocks of the rate and of the day (the steady and the system clock when empty).
    std::function<std::chrono::steady_clock::time_point()> steadyClock;
    std::function<std::chrono::system_clock::time_point()> systemClock;
};

class UserLogBudget {
public:
    struct Verdict {
        // Write the line.
        bool take = false;
        // Said before the line that is taken: this account's lines dropped since its last line taken.
        unsigned long long droppedBefore = 0;
        // Said before the line that is taken, the first of a new day: every account's lines dropped on
        // the days before and not said yet.
        unsigned long long droppedEarlierDays = 0;
        // Said once a day: this account's lines past its own bounds are dropped from now.
        bool announceUser = false;
        // Said once a day: all accounts together reached their bound; their lines are dropped for the
        // rest of the day.
        bool announceAllUsers = false;
    };

    explicit UserLogBudget(UserLogLimits limits = {});

    // A line of `bytes` bytes from the account; charged when taken.
    Verdict Take(uid_t uid, std::size_t bytes);
    // A line of the account's refused before it met the bounds (its sender had too many commands
    // waiting): not charged, counted with the account's dropped lines and said as they are.
    void CountDropped(uid_t uid);

    const UserLogLimits& Limits() const { return m_limits; }

private:
    struct Account {
        std::size_t tokens = 0;
        std::chrono::steady_clock::time_point refilled;
        std::size_t lines = 0;
        std::size_t bytes = 0;
        unsigned long long dropped = 0;
        bool announced = false;
    };

    long DayOf(std::chrono::system_clock::time_point now) const;
    void Refill(Account& account, std::chrono::steady_clock::time_point now) const;
    void StartDay(long day);
    // With the lock held: the account's entry for today, made and refilled as needed; none when the
    // table is full.
    Account* AccountFor(uid_t uid);

    const UserLogLimits m_limits;
    std::mutex m_mutex;
    long m_day = -1;
    std::map<uid_t, Account> m_accounts;
    std::size_t m_allUsersBytes = 0;
    // Lines dropped without an account of their own (the common bound, a full table) and, after a day
    // change, every line of the days before not said yet.
    unsigned long long m_droppedUnsaid = 0;
    unsigned long long m_droppedEarlierDays = 0;
    bool m_allUsersAnnounced = false;
};

}  // namespace veyra
