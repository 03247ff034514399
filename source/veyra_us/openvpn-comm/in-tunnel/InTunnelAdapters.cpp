/*
 * Connects the in-tunnel ports to the process-wide diagnostic log, the agent's scheduler,
 * posix_spawn and the preferences file. The adapter classes for the first three stay private here
 * and are handed out by factory functions as interface pointers. Their failures do not reach the
 * caller as exceptions of the log or as spawn errors: log lines are dropped, the launcher answers
 * -1, and a refused preference reads as empty.
 */
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelAdapters.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>

#include "fd/ChildDescriptors.h"
#include "logging/DiagnosticLogUS.h"
#include "logging/TraceLog.h"
#include "util/preferences_us/Preferences.h"
#include "util/threading_us/Scheduler.h"

extern char** environ;

namespace veyra::openvpn {

using namespace logging;

namespace {

// A std::logic_error from the log is swallowed in each method, so callers may log without knowing
// whether it has been initialised.
class DiagnosticLogLines final : public DiagnosticLines {
public:
    void Log(const std::string& line) override {
        try {
            // The line is passed as an argument of "%s", so percent signs inside it are not taken
            // as format directives.
            DiagnosticLogUS::Instance().Log(true, "%s", line.c_str());
        } catch (const std::logic_error&) {
        }
    }
    void LogOnce(const std::string& key, const std::string& line) override {
        try {
            DiagnosticLogUS::Instance().LogOnce(key, "%s", line.c_str());
        } catch (const std::logic_error&) {
        }
    }
    void ResetLogOnce(const std::string& key) override {
        try {
            DiagnosticLogUS::Instance().ResetLogOnce(key);
        } catch (const std::logic_error&) {
        }
    }
};

class SchedulerAdapter final : public ServiceScheduler {
public:
    explicit SchedulerAdapter(std::weak_ptr<util::Scheduler> scheduler) : m_scheduler(std::move(scheduler)) {}
    Handle Schedule(std::chrono::seconds delay, bool repeat, std::function<void()> task) override {
        // The returned handle owns the task and the scheduler tracks it weakly, so the caller has
        // to keep the handle for as long as the task should run.
        auto handle = std::make_shared<std::function<void()>>(std::move(task));
        // With the scheduler gone the handle is still returned, but nothing will run it.
        if (auto scheduler = m_scheduler.lock()) scheduler->ScheduleTask(delay, handle, repeat);
        return handle;
    }

private:
    std::weak_ptr<util::Scheduler> m_scheduler;
};

class SpawnLauncher final : public ProgramLauncher {
public:
    // Blocks the calling thread until the child has ended. The first argument is used as the path
    // itself, since posix_spawn does not search PATH.
    int RunAndWait(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) override {
        if (argv.empty()) return -1;
        std::vector<std::string> environment;
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string text(*entry);
            const auto equals = text.find('=');
            // Inherited entries that the caller sets are left out, so a name does not appear
            // twice: LANG=C from the agent gives way to LANG=en in env.
            if (equals != std::string::npos && env.count(text.substr(0, equals))) continue;
            environment.push_back(text);
        }
        for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
        // These arrays point into argv and environment, so neither may change before the spawn.
        // Both need the closing null pointer to mark their end.
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        // The program gets the agent's standard descriptors only, none of its sockets.
        posix_spawn_file_actions_t actions;
        if (posix_spawn_file_actions_init(&actions) != 0) return -1;
        pid_t pid = 0;
        // If the close actions cannot be added, the program is not started at all rather than
        // started with extra descriptors.
        const int spawned = platform::AddCloseOtherDescriptors(actions) == 0
                                ? ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data())
                                : -1;
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return -1;
        int status = 0;
        pid_t waited = -1;
        // A signal can interrupt the wait while the child is still running, so EINTR simply waits
        // again.
        while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        // A child whose end could not be learnt did not succeed.
        if (waited != pid) return -1;
        // A child that exits with 3 gives 3; one killed by a signal has no exit status and gives
        // -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

}  // namespace

std::shared_ptr<DiagnosticLines> MakeDiagnosticLogLines() { return std::make_shared<DiagnosticLogLines>(); }

std::shared_ptr<ServiceScheduler> MakeServiceScheduler(std::weak_ptr<util::Scheduler> scheduler) {
    return std::make_shared<SchedulerAdapter>(std::move(scheduler));
}

std::shared_ptr<ProgramLauncher> MakeProgramLauncher() { return std::make_shared<SpawnLauncher>(); }

RootOwnedPreferences::RootOwnedPreferences(std::shared_ptr<util::Preferences> preferences, std::string plistPath,
                                           std::shared_ptr<DiagnosticLines> diagnostics)
    : m_preferences(std::move(preferences)), m_plistPath(std::move(plistPath)), m_diagnostics(std::move(diagnostics)) {}

std::string RootOwnedPreferences::GetString(const std::string& key) {
    std::string value;
    // A missing preference and an empty one are treated alike, and neither leads to the file check
    // or a log line.
    if (!m_preferences || !m_preferences->GetPref(util::kVeyraAppKey, key, value) || value.empty()) return {};
    struct stat status {};
    // Checked on every read, so a change of owner or mode counts from the next call. Root with
    // mode 0644 passes; 0664 is refused because the group may write. An unknown path or a failed
    // stat also refuses.
    if (m_plistPath.empty() || ::stat(m_plistPath.c_str(), &status) != 0 || status.st_uid != 0 ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        VEYRA_TRACE(eLogWarning, "%s ignored: the preferences file is not root-owned", key.c_str());
        return {};
    }
    VEYRA_TRACE(eLogNotice, "Using %s from the root-owned preferences", key.c_str());
    // The key contains the preference name, so each preference gets its own single line in the
    // diagnostic log.
    if (m_diagnostics) m_diagnostics->LogOnce("root-pref-" + key, "Using " + key + " from the root-owned preferences");
    return value;
}

}  // namespace veyra::openvpn
