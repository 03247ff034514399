#pragma once
// Helpers shared by the diagnostic- and routing-log tests.

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"

namespace veyra::logging::test {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "veyra-log-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Sets TZ (a POSIX zone text such as "MST7") for the scope and restores the previous one.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = getenv("TZ")) m_previous = old;
        Set(zone);
    }
    ~ScopedTimeZone() { m_previous ? Set(m_previous->c_str()) : Unset(); }

    static void Set(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    static void Unset() {
        unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> m_previous;
};

// Turns tracing on into a recording sink for the scope.
class TraceCapture {
public:
    TraceCapture() {
        SetTraceSink(&m_sink);
        TraceEnabled() = true;
    }
    ~TraceCapture() {
        TraceEnabled() = false;
        SetTraceSink(nullptr);
    }
    platform::RecordingSystemLog& Sink() { return m_sink; }
    size_t Count(const std::string& text) const { return m_sink.LinesContaining(text).size(); }

private:
    platform::RecordingSystemLog m_sink;
};

// The time point of a local calendar time in the current zone.
inline std::chrono::system_clock::time_point LocalTimePoint(int year, int month, int day, int hour, int minute,
                                                            int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&local));
}

// A clock the test sets; safe to read from any thread. With a step, every reading moves it on by that many
// microseconds, so that lines logged one after the other get distinct, rising time stamps.
class ManualClock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start, int64_t stepMicros = 0) : m_step(stepMicros) {
        Set(start);
    }
    void Set(std::chrono::system_clock::time_point t) { m_micros = ToMicros(t); }
    std::chrono::system_clock::time_point Now() {
        return std::chrono::system_clock::time_point(std::chrono::microseconds(m_micros.fetch_add(m_step)));
    }
    std::function<std::chrono::system_clock::time_point()> Function() {
        return [this] { return Now(); };
    }

private:
    static int64_t ToMicros(std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    }
    const int64_t m_step;
    std::atomic<int64_t> m_micros{0};
};

inline std::vector<std::string> ReadLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls the condition for up to ten seconds.
inline bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace veyra::logging::test
