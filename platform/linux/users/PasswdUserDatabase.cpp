/*
 * Answers user lookups by id or name through the reentrant passwd calls and hands out the
 * process-wide database. Both lookups clear the output first, so success with an empty account
 * means no such user. Only id lookups that found an account are remembered, in a map guarded by a
 * mutex.
 */
#include "linux/users/PasswdUserDatabase.h"

#include <pwd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "service/ReplaceableService.h"

namespace veyra::platform {

namespace {

constexpr std::size_t kWorkBufferSize = 4096;
constexpr std::size_t kMaxWorkBufferSize = 1u << 20;
// Ids whose accounts are remembered at most (past it, all are forgotten at once).
constexpr std::size_t kMaxAnswers = 256;

// Copies the strings, because the entry's pointers lead into the caller's work buffer, which ends
// with the lookup.
PasswdEntry ToAccount(const passwd& entry) {
    PasswdEntry account;
    account.name = entry.pw_name ? entry.pw_name : "";
    account.uid = entry.pw_uid;
    account.shell = entry.pw_shell ? entry.pw_shell : "";
    return account;
}

boost::system::error_code SystemError(int value) {
    return boost::system::error_code(value, boost::system::system_category());
}

}  // namespace

boost::system::error_code PasswdUserDatabase::LookupUid(std::uint32_t uid, std::optional<PasswdEntry>& account) const {
    account.reset();
    // Taken before the system is asked, so a lookup's own duration counts against the lifetime:
    // after 300 ms, 1700 of 2000 ms remain.
    const auto now = std::chrono::steady_clock::now();
    if (m_answerLifetime.count() > 0) {
        // Held only around the map, so a slow passwd source doesn't block answers already
        // remembered; two threads may therefore both ask for one id.
        std::lock_guard lock(m_answersLock);
        const auto it = m_answers.find(uid);
        if (it != m_answers.end() && now < it->second.until) {
            account = it->second.account;
            return {};
        }
    }
    std::vector<char> buffer(kWorkBufferSize);
    passwd entry{};
    passwd* result = nullptr;
    const int rc = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &result);
    if (rc != 0) return SystemError(rc);
    if (!result) return {};
    account = ToAccount(entry);
    if (m_answerLifetime.count() > 0) {
        std::lock_guard lock(m_answersLock);
        if (m_answers.size() >= kMaxAnswers) m_answers.clear();
        m_answers[uid] = {*account, now + m_answerLifetime};
    }
    return {};
}

boost::system::error_code PasswdUserDatabase::LookupName(const std::string& name,
                                                         std::optional<PasswdEntry>& account) const {
    account.reset();
    if (name.empty()) return {};
    std::vector<char> buffer(kWorkBufferSize);
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        const int rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < kMaxWorkBufferSize) {
            // Doubles from 4096 to at most 1048576 bytes (eight times); ERANGE at that size is
            // returned as the error.
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0) return SystemError(rc);
        if (result) account = ToAccount(entry);
        return {};
    }
}

namespace {
constinit ReplaceableService<const UserDatabase> g_database;
}  // namespace

std::shared_ptr<const UserDatabase> GetUserDatabase() {
    // Built once, on the first call, so callers given this instance share its remembered answers.
    static const std::shared_ptr<const UserDatabase> system = std::make_shared<PasswdUserDatabase>();
    return g_database.Get(system);
}

void SetUserDatabase(std::shared_ptr<const UserDatabase> database) { g_database.Set(std::move(database)); }

}  // namespace veyra::platform
