#pragma once
// Statistics database files for tests: made and read back with the sqlite3 shell, so that what the
// agent wrote is checked by a tool of its own.

#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

namespace veyra::test {

// Quotes a text for the shell (the tests' own paths and statements only).
inline std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs statements on a file with the sqlite3 shell; its output ("|" between columns, a line per
// row), standard error included.
inline std::string Sql(const std::string& path, const std::string& statements) {
    const CommandResult result =
        RunCommand("sqlite3 -batch " + ShellQuoted(path) + " " + ShellQuoted(statements), true);
    return result.output;
}

// The first line of a query's output. The query waits (up to 10 s) for a lock of the moment: a
// commit that waits for another process's reader keeps new readers out while it waits.
inline std::string SqlValue(const std::string& path, const std::string& query) {
    std::string out =
        RunCommand("sqlite3 -batch -cmd '.timeout 10000' " + ShellQuoted(path) + " " + ShellQuoted(query), true).output;
    if (const auto end = out.find('\n'); end != std::string::npos) out.resize(end);
    return out;
}

}  // namespace veyra::test
