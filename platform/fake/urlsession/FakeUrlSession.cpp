/*
 * Simulates URL sessions without a network: Create and StartTask only record and queue, and
 * RunPending later plays the queued tasks against the answer table, calling each session's
 * delegate. The factory keeps the session records, so tasks and the invalidation notice are still
 * delivered after the caller drops its session object. The factory's mutex guards the log, the
 * answers and the session state, and is released around delegate calls.
 */
#include "fake/urlsession/FakeUrlSession.h"

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

namespace veyra::platform {

// State shared by the caller's session object and the factory. After creation it is read and
// changed under the factory's mutex; invalidated records the request, invalidNotified that the
// delegate's notice has been claimed.
struct FakeUrlSessionFactory::Session {
    int number = 0;
    UrlSessionConfiguration configuration;
    std::shared_ptr<UrlSessionDelegate> delegate;
    std::string description;
    std::deque<UrlTaskRequest> tasks;
    bool invalidated = false;
    bool invalidNotified = false;
};

namespace {
const char* KindText(UrlTaskRequest::Kind kind) {
    switch (kind) {
        case UrlTaskRequest::Kind::kData:
            return "data";
        case UrlTaskRequest::Kind::kDownload:
            return "download";
        case UrlTaskRequest::Kind::kUpload:
            return "upload";
    }
    return "";
}

std::string HeaderText(const HeaderList& headers) {
    std::string text;
    for (const auto& [name, value] : headers) text += (text.empty() ? "" : ", ") + name + ": " + value;
    return text;
}
}  // namespace

// The caller's handle to a session. It holds a plain reference to the factory, so the factory must
// outlive it. Destroying it invalidates the session, which turns tasks still queued into cancelled
// ones.
class FakeUrlSession final : public UrlSession {
public:
    FakeUrlSession(FakeUrlSessionFactory& factory, std::shared_ptr<FakeUrlSessionFactory::Session> session)
        : m_factory(factory), m_session(std::move(session)) {}
    ~FakeUrlSession() override { InvalidateAndCancel(); }

    void SetDescription(const std::string& description) override {
        std::lock_guard lock(m_factory.m_mutex);
        m_session->description = description;
    }
    std::string Description() const override {
        std::lock_guard lock(m_factory.m_mutex);
        return m_session->description;
    }
    bool StartTask(const UrlTaskRequest& request) override {
        std::lock_guard lock(m_factory.m_mutex);
        // A refused task is neither queued nor logged.
        if (m_session->invalidated) return false;
        m_session->tasks.push_back(request);
        // A plain GET in the first session gives "s1 task data GET <url>"; the headers and body
        // parts appear only when non-empty.
        m_factory.m_lines.push_back(
            "s" + std::to_string(m_session->number) + " task " + KindText(request.kind) + " " + request.method + " " +
            request.url + (request.headers.empty() ? "" : " headers=" + HeaderText(request.headers)) +
            (request.body.empty() ? "" : " body=" + std::string(request.body.begin(), request.body.end())));
        return true;
    }
    void InvalidateAndCancel() override {
        std::lock_guard lock(m_factory.m_mutex);
        // Makes repeated calls harmless, such as an explicit call followed by the destructor, so
        // "invalidate" is logged once per session.
        if (m_session->invalidated) return;
        m_session->invalidated = true;
        m_factory.m_lines.push_back("s" + std::to_string(m_session->number) + " invalidate");
    }

private:
    FakeUrlSessionFactory& m_factory;
    std::shared_ptr<FakeUrlSessionFactory::Session> m_session;
};

std::shared_ptr<UrlSession> FakeUrlSessionFactory::Create(const UrlSessionConfiguration& configuration,
                                                          std::shared_ptr<UrlSessionDelegate> delegate) {
    auto session = std::make_shared<Session>();
    session->configuration = configuration;
    session->delegate = std::move(delegate);
    std::lock_guard lock(m_mutex);
    // Numbers start at 1 and are taken under the same lock as the log append, so "create" lines
    // appear in number order.
    session->number = ++m_sessionCount;
    m_sessions.push_back(session);
    m_lines.push_back("s" + std::to_string(session->number) +
                      " create timeout=" + std::to_string(configuration.requestTimeoutSeconds) +
                      " proxy=" + (configuration.useSystemProxy ? "system" : "none") +
                      " headers=" + HeaderText(configuration.additionalHeaders));
    return std::make_shared<FakeUrlSession>(*this, session);
}

void FakeUrlSessionFactory::SetAnswer(const std::string& url, FakeUrlAnswer answer) {
    std::lock_guard lock(m_mutex);
    m_answers[url] = std::move(answer);
}

std::vector<std::string> FakeUrlSessionFactory::Lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

void FakeUrlSessionFactory::Record(const std::string& line) {
    std::lock_guard lock(m_mutex);
    m_lines.push_back(line);
}

// Runs until no task or invalidation notice is left, including work that callbacks add on the way,
// and returns the number of tasks handled. Cancelled tasks count; invalidation notices do not.
size_t FakeUrlSessionFactory::RunPending() {
    size_t ran = 0;
    // Delegates are called on a separate thread, not the caller's. The caller waits in join, so it
    // must not hold a lock that a callback needs.
    std::thread queue([this, &ran] {
        for (;;) {
            std::shared_ptr<Session> session;
            UrlTaskRequest task;
            bool notifyInvalid = false;
            {
                std::lock_guard lock(m_mutex);
                // Each round starts again at the oldest session, so its tasks run before those of
                // later ones. Tasks are checked before invalidation, so an invalidated session
                // first delivers its cancelled tasks and then its notice.
                for (const auto& candidate : m_sessions) {
                    if (!candidate->tasks.empty()) {
                        session = candidate;
                        task = candidate->tasks.front();
                        candidate->tasks.pop_front();
                        break;
                    }
                    if (candidate->invalidated && !candidate->invalidNotified) {
                        session = candidate;
                        candidate->invalidNotified = true;
                        notifyInvalid = true;
                        break;
                    }
                }
            }
            if (!session) return;
            // Used without the mutex, because a callback may start a task or invalidate the
            // session, and both lock it.
            auto& delegate = *session->delegate;
            if (notifyInvalid) {
                delegate.DidBecomeInvalid(std::nullopt);
                std::lock_guard lock(m_mutex);
                // The delegate is no longer needed: the queue was empty when the notice was
                // claimed, and StartTask refuses new tasks.
                session->delegate.reset();
                continue;
            }
            ++ran;
            bool cancelled = false;
            FakeUrlAnswer answer;
            {
                std::lock_guard lock(m_mutex);
                cancelled = session->invalidated;
                // Answers are looked up when the task runs, not when it starts, so a SetAnswer
                // made in between takes effect.
                const auto found = m_answers.find(task.url);
                if (found != m_answers.end())
                    answer = found->second;
                else
                    answer.status = 404;
            }
            if (cancelled) {
                delegate.DidComplete(UrlTaskError{kUrlErrorCancelled, "cancelled"}, 0);
                continue;
            }
            // Comes before the planted error is checked, so an https task that then fails has
            // still raised the trust question.
            if (task.url.rfind("https", 0) == 0) delegate.ShouldAcceptServerTrustWithoutEvaluation();
            if (answer.error) {
                delegate.DidComplete(answer.error, 0);
                continue;
            }
            // Follows a single hop: a 302 whose target has a 200 answer reports only the 200. If
            // the delegate declines, the 302 itself is delivered as the response.
            if (answer.status >= 300 && answer.status < 400 && !answer.redirectTo.empty() &&
                delegate.ShouldFollowRedirection(answer.status, answer.redirectTo)) {
                std::lock_guard lock(m_mutex);
                const auto found = m_answers.find(answer.redirectTo);
                answer = found != m_answers.end() ? found->second : FakeUrlAnswer{404, {}, {}, {}, {}};
            }
            delegate.DidReceiveResponse(UrlResponse{answer.status, answer.headers});
            if (task.kind == UrlTaskRequest::Kind::kDownload) {
                // mkstemp replaces the six X characters in place, so the string then holds the
                // real file name.
                std::string path = (std::filesystem::temp_directory_path() / "veyra-fake-download-XXXXXX").string();
                const int fd = mkstemp(path.data());
                if (fd >= 0) {
                    if (!answer.body.empty() && write(fd, answer.body.data(), answer.body.size()) < 0) {
                    }
                    close(fd);
                }
                const auto size = static_cast<int64_t>(answer.body.size());
                // Reports the whole body as one step: 10 bytes give (10, 10, 10).
                delegate.DidWriteData(size, size, size);
                delegate.DidFinishDownloadingTo(path);
                std::error_code ignored;
                // The file is gone once the callback returns, so a delegate that wants the content
                // must read or move it there.
                std::filesystem::remove(path, ignored);
            } else if (!answer.body.empty()) {
                delegate.DidReceiveData(reinterpret_cast<const uint8_t*>(answer.body.data()), answer.body.size());
            }
            // An HTTP failure is not a task error: an unknown URL completes with no error and
            // status 404.
            delegate.DidComplete(std::nullopt, answer.status);
        }
    });
    queue.join();
    return ran;
}

}  // namespace veyra::platform
