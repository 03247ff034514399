#pragma once
// The user database through the reentrant passwd lookups (files, LDAP, ... as nsswitch says).

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "users/UserDatabase.h"

namespace veyra::platform {

class PasswdUserDatabase final : public UserDatabase {
public:
    // How long an account found by its id is answered again without asking the system: a new
    // flow asks for its socket's user, and each such question reads the passwd sources anew.
    static constexpr std::chrono::milliseconds kAnswerLifetime{2000};

    // answerLifetime 0: every id lookup asks the system.
    explicit PasswdUserDatabase(std::chrono::milliseconds answerLifetime = kAnswerLifetime)
        : m_answerLifetime(answerLifetime) {}

    // Id lookups use one fixed 4096-byte work buffer; name lookups double the buffer while the
    // lookup reports it too small. An id without an account, and a failed lookup, are asked again
    // each time (an account may be added at any moment).
    [[nodiscard]] boost::system::error_code LookupUid(std::uint32_t uid,
                                                      std::optional<PasswdEntry>& account) const override;
    [[nodiscard]] boost::system::error_code LookupName(const std::string& name,
                                                       std::optional<PasswdEntry>& account) const override;

private:
    struct Answer {
        PasswdEntry account;
        std::chrono::steady_clock::time_point until;
    };
    const std::chrono::milliseconds m_answerLifetime;
    mutable std::mutex m_answersLock;
    mutable std::unordered_map<std::uint32_t, Answer> m_answers;
};

}  // namespace veyra::platform
