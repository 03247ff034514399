/*
 * Decides whether a local account's line may go to the logs, and counts those that may not. Take
 * and CountDropped lock the mutex and go through AccountFor, which reads both clocks, starts a new
 * day when the date has changed and refills the account's tokens before the rate and byte bounds
 * are looked at. A refused line costs no tokens or bytes; its count waits for a later line that is
 * taken, or for StartDay to carry it over. The private helpers take no lock and rely on the
 * caller's.
 */
#include "ipc_us/uicomm_dsk/UserLogBudget.h"

#include <algorithm>
#include <ctime>
#include <utility>

namespace veyra {

UserLogBudget::UserLogBudget(UserLogLimits limits) : m_limits(std::move(limits)) {}

long UserLogBudget::DayOf(std::chrono::system_clock::time_point now) const {
    // The local calendar day, as the diagnostic log's files are named.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    // Year times 1000 plus the day of the year counted from 0: 2 January 2025 gives 2025001. The
    // initial -1 of m_day differs from that, so the first line starts a day.
    return (local.tm_year + 1900L) * 1000L + local.tm_yday;
}

void UserLogBudget::Refill(Account& account, std::chrono::steady_clock::time_point now) const {
    if (m_limits.linesPerMinute == 0 || account.tokens >= m_limits.burstLines) {
        account.refilled = now;
        return;
    }
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(1)) /
                          static_cast<long>(m_limits.linesPerMinute);
    if (interval.count() <= 0 || now <= account.refilled) return;
    const auto earned = static_cast<std::size_t>((now - account.refilled) / interval);
    if (earned == 0) return;
    account.tokens = std::min(m_limits.burstLines, account.tokens + earned);
    // Time is used up in whole intervals, so the rest still counts: at 30 lines a minute a token
    // takes 2 s, and 5 s earn 2 tokens and leave 1 s towards the next. A full account saves up
    // nothing.
    account.refilled =
        account.tokens >= m_limits.burstLines ? now : account.refilled + interval * static_cast<long>(earned);
}

void UserLogBudget::StartDay(long day) {
    // The counts are summed before the table is emptied, or drops not yet reported would be lost.
    for (const auto& [uid, account] : m_accounts) m_droppedEarlierDays += account.dropped;
    m_droppedEarlierDays += m_droppedUnsaid;
    m_droppedUnsaid = 0;
    m_accounts.clear();
    m_allUsersBytes = 0;
    m_allUsersAnnounced = false;
    m_day = day;
}

UserLogBudget::Account* UserLogBudget::AccountFor(uid_t uid) {
    const auto steadyNow = m_limits.steadyClock ? m_limits.steadyClock() : std::chrono::steady_clock::now();
    const auto systemNow = m_limits.systemClock ? m_limits.systemClock() : std::chrono::system_clock::now();
    if (const long day = DayOf(systemNow); day != m_day) StartDay(day);
    auto found = m_accounts.find(uid);
    if (found == m_accounts.end()) {
        if (m_accounts.size() >= m_limits.maxUsers) return nullptr;
        Account fresh;
        fresh.tokens = m_limits.burstLines;
        fresh.refilled = steadyNow;
        found = m_accounts.emplace(uid, fresh).first;
    }
    Refill(found->second, steadyNow);
    return &found->second;
}

void UserLogBudget::CountDropped(uid_t uid) {
    std::lock_guard lock(m_mutex);
    if (Account* account = AccountFor(uid))
        ++account->dropped;
    else
        ++m_droppedUnsaid;
}

UserLogBudget::Verdict UserLogBudget::Take(uid_t uid, std::size_t bytes) {
    std::lock_guard lock(m_mutex);
    Verdict verdict;
    const bool root = uid == 0;  // root's lines are not part of the common bound
    Account* found = AccountFor(uid);
    if (!found) {
        ++m_droppedUnsaid;
        verdict.announceAllUsers = !std::exchange(m_allUsersAnnounced, true);
        return verdict;
    }
    Account& account = *found;

    // Checked before the account's own bounds, so a line over both announces the common one.
    // Reaching the bound exactly still passes.
    if (!root && m_allUsersBytes + bytes > m_limits.allUsersBytesPerDay) {
        ++account.dropped;
        verdict.announceAllUsers = !std::exchange(m_allUsersAnnounced, true);
        return verdict;
    }
    if (account.tokens == 0 || account.lines >= m_limits.linesPerDay || account.bytes + bytes > m_limits.bytesPerDay) {
        ++account.dropped;
        verdict.announceUser = !std::exchange(account.announced, true);
        return verdict;
    }
    --account.tokens;
    ++account.lines;
    account.bytes += bytes;
    if (!root) m_allUsersBytes += bytes;
    verdict.take = true;
    verdict.droppedBefore = std::exchange(account.dropped, 0);
    verdict.droppedEarlierDays = std::exchange(m_droppedEarlierDays, 0);
    return verdict;
}

}  // namespace veyra
