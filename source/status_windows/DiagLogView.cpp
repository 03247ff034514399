/*
 * Turns the log files of a directory into the text blocks and the notice a view shows. A load
 * first adds up the file sizes and stops at the limit, then sorts the matching names and parses
 * each file line by line into at most one block. Files that fail to open are collected with their
 * error, from which the notice is worded. The loader does this on its own thread, with a mutex
 * around the thread object and an atomic flag that refuses a second run.
 */
#include "status_windows/DiagLogView.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "status_app/LineReader.h"

namespace veyra::status {
namespace {

namespace fs = std::filesystem;

const boost::regex& LinePattern() {
    static const boost::regex pattern(R"(\[(?<date>[0-9]{2}-[0-9]{2}-[0-9]{4}) (?<time>[0-9]{2}:[0-9]{2}:[0-9]{2}) )"
                                      R"((?<utcoffset>\(UTC[-+][0-9]{1,2}:[0-9]{2}\))\]: (?<logmsg>.*)$)",
                                      boost::regex::perl | boost::regex::icase);
    return pattern;
}

bool IsLogName(const std::string& name) {
    const std::string prefix = "veyr-agent-log-", suffix = ".log";
    return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::optional<DiagLogBlock> ParseDiagLog(std::istream& lines) {
    return ParseDiagLogLines([&lines]() -> std::optional<std::string> {
        std::string line;
        if (!std::getline(lines, line)) return std::nullopt;
        return line;
    });
}

std::optional<DiagLogBlock> ParseDiagLogLines(const std::function<std::optional<std::string>()>& nextLine) {
    const boost::regex& pattern = LinePattern();
    DiagLogBlock block;
    std::string lastOffset;
    bool first = true;
    boost::smatch match;
    for (std::optional<std::string> read = nextLine(); read; read = nextLine()) {
        std::string& line = *read;
        // The line feed goes first, so that "text\r\n" loses both end characters.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // match_continuous ties the match to the start of the line, so an entry quoted inside
        // other text is dropped.
        if (!boost::regex_search(line, match, pattern, boost::match_continuous)) continue;
        const auto date = match["date"], time = match["time"], offset = match["utcoffset"], message = match["logmsg"];
        if (!date.matched || !time.matched || !offset.matched || !message.matched || date.length() == 0 ||
            time.length() == 0 || offset.length() == 0 || message.length() == 0)
            continue;
        // The first kept line gives the heading and opens the body as "\n(UTC+2:00)\n[10:20:30]:
        // text\n"; a later date in the same file does not change the heading.
        if (first) {
            block.heading = date.str();
            block.body += '\n';
            block.body.append(offset.first, offset.second);
            block.body += '\n';
        } else if (!std::equal(offset.first, offset.second, lastOffset.begin(), lastOffset.end())) {
            // Offsets of +1, +1 and +2 hours give two offset lines, above the first and the third
            // message.
            block.body.append(offset.first, offset.second);
            block.body += '\n';
        }
        block.body += '[';
        block.body.append(time.first, time.second);
        block.body += "]: ";
        block.body.append(message.first, message.second);
        block.body += '\n';
        // Copied, because the match points into `line`, which is gone at the next read.
        lastOffset.assign(offset.first, offset.second);
        first = false;
    }
    if (block.heading.empty() || block.body.empty()) return std::nullopt;
    block.body += "\n\n";
    return block;
}

// Tests a shorter prefix than IsLogName and no suffix, so a name ending in ".log.1" counts towards
// the limit although ReadDiagLogs does not show it. A directory that can't be opened gives 0.
uint64_t DiagLogsTotalSize(const std::string& directory) {
    uint64_t total = 0;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().rfind("veyr-agent-log", 0) != 0) continue;
        std::error_code sizeError;
        const auto size = it->file_size(sizeError);
        if (!sizeError) total += size;
    }
    return total;
}

std::string DiagLogNotice(const std::vector<UnreadableDiagLog>& unreadable, const std::string& userName) {
    if (unreadable.empty()) return {};
    std::string text =
        unreadable.size() == 1 ? "The agent's diagnostic log file " : "The agent's diagnostic log files ";
    for (std::size_t i = 0; i < unreadable.size(); ++i) {
        if (i > 0) text += i + 1 == unreadable.size() ? " and " : ", ";
        text += unreadable[i].name + " (" + unreadable[i].reason + ")";
    }
    text += " could not be read";
    // One file refused for its permissions is enough for the advice on the group, even when others
    // failed for another reason.
    const bool access = std::any_of(unreadable.begin(), unreadable.end(),
                                    [](const UnreadableDiagLog& u) { return u.error == EACCES || u.error == EPERM; });
    if (access) {
        const std::string who = userName.empty() ? std::string("your account") : "the account " + userName;
        text +=
            ": the log names the machine's users and is readable only by root and the group \"adm\". An "
            "administrator can let you read it by adding " +
            who + " to that group (\"adduser " + (userName.empty() ? std::string("<user>") : userName) +
            " adm\"); it applies from your next sign-in.";
    } else {
        text += ".";
    }
    return text;
}

DiagLogContent ReadDiagLogs(const std::string& directory, const std::string& userName) {
    DiagLogContent content;
    // Checked before a file is opened; a total of exactly 2,000,000 bytes is already too large.
    if (DiagLogsTotalSize(directory) >= kDiagLogSizeLimit) {
        content.kind = DiagLogContent::Kind::eTooLarge;
        return content;
    }
    std::error_code error;
    if (directory.empty() || !fs::is_directory(directory, error)) return content;
    std::vector<std::string> names;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::error_code typeError;
        const std::string name = it->path().filename().string();
        if (IsLogName(name) && it->is_regular_file(typeError)) names.push_back(name);
    }
    if (names.empty()) return content;
    std::sort(names.begin(), names.end());
    // Set before reading, so the view is replaced even when no file yields a block.
    content.kind = DiagLogContent::Kind::eBlocks;
    for (const auto& name : names) {
        // Cleared so that an error left by an earlier call is not reported for this file; EIO
        // stands in when none is set.
        errno = 0;
        const auto reader = statusapp::LineReader::Open((fs::path(directory) / name).string());
        if (!reader) {
            const int error = errno != 0 ? errno : EIO;
            content.unreadable.push_back({name, std::strerror(error), error});
            continue;
        }
        // A file that opens but has no line in the log's form adds neither a block nor an entry to
        // the notice.
        if (auto block = ParseDiagLogLines([&reader] { return reader->NextLine(); }))
            content.blocks.push_back(std::move(*block));
    }
    std::string user = userName;
    if (user.empty()) {
        if (const passwd* entry = ::getpwuid(::getuid())) user = entry->pw_name;
    }
    content.notice = DiagLogNotice(content.unreadable, user);
    return content;
}

// Waits for a run in progress, callback included, because the thread still uses this object
// afterwards.
DiagLogLoader::~DiagLogLoader() {
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable()) m_thread.join();
}

bool DiagLogLoader::Start(const std::string& directory, Done done) {
    std::lock_guard lock(m_mutex);
    if (m_running.load()) return false;
    // A finished thread stays joinable until joined, and assigning over a joinable std::thread
    // terminates the program.
    if (m_thread.joinable()) m_thread.join();
    // Set before the thread exists; set later, it could overwrite the false of a fast run and
    // block further starts.
    m_running = true;
    m_thread = std::thread([this, directory, done = std::move(done)] {
        done(ReadDiagLogs(directory));
        m_running = false;
    });
    return true;
}

}  // namespace veyra::status
