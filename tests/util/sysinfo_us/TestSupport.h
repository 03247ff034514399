/*
 * Gives a test resources tied to a scope: one object makes a fresh directory and deletes it with
 * its contents, the other routes trace output into a recording sink. Constructors acquire and
 * destructors undo, so declare them before the code that uses them.
 */
#pragma once
// Shared fixtures of the system-information tests: a temporary directory and trace capture.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"

namespace veyra::test {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "veyra-sysinfo-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable buffer; pattern then holds the
        // real name.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& Path() const { return m_path; }
    std::string File(const std::string& name) const { return (m_path / name).string(); }
    std::string Write(const std::string& name, const std::string& contents) const {
        std::ofstream(File(name), std::ios::binary) << contents;
        return File(name);
    }

private:
    std::filesystem::path m_path;
};

class TraceCapture {
public:
    TraceCapture() {
        logging::SetTraceSink(&m_sink);
        logging::TraceEnabled() = true;
    }
    ~TraceCapture() {
        // Reverse of the constructor: tracing goes off before the sink is detached and m_sink
        // destroyed.
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
    }
    platform::RecordingSystemLog& Sink() { return m_sink; }
    std::size_t Count(const std::string& text) const { return m_sink.LinesContaining(text).size(); }

private:
    platform::RecordingSystemLog m_sink;
};

}  // namespace veyra::test
