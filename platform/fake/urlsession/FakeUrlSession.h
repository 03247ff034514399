#pragma once
// URL sessions for tests: nothing goes to the network. Every session and task is recorded as a
// text line, and queued tasks are answered from a table when the test calls RunPending, on a
// thread of their own (the delegate queue), one callback after the other.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "urlsession/UrlSession.h"

namespace veyra::platform {

struct FakeUrlAnswer {
    int status = 200;
    HeaderList headers;
    std::string body;
    std::optional<UrlTaskError> error;  // the task fails with it instead
    std::string redirectTo;             // a 3xx status asks the delegate to follow this URL
};

class FakeUrlSessionFactory final : public UrlSessionFactory {
public:
    std::shared_ptr<UrlSession> Create(const UrlSessionConfiguration& configuration,
                                       std::shared_ptr<UrlSessionDelegate> delegate) override;

    void SetAnswer(const std::string& url, FakeUrlAnswer answer);
    // Runs every queued task and invalidation to its end on a delegate-queue thread; returns the
    // number of tasks run.
    size_t RunPending();
    std::vector<std::string> Lines() const;

    struct Session;

private:
    friend class FakeUrlSession;
    void Record(const std::string& line);

    mutable std::mutex m_mutex;
    std::map<std::string, FakeUrlAnswer> m_answers;
    std::vector<std::shared_ptr<Session>> m_sessions;
    std::vector<std::string> m_lines;
    int m_sessionCount = 0;
};

}  // namespace veyra::platform
