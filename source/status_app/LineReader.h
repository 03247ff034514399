#pragma once
// The lines of a text file, one at a time: a traversal holds the current line only, however large
// the file. The position is the stream's, so a second traversal continues where the first stopped.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace veyra::statusapp {

class LineReader {
public:
    // Nothing when the file cannot be opened.
    static std::unique_ptr<LineReader> Open(const std::string& path);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line with its newline (the last may lack one), cut at a zero byte, invalid UTF-8
    // replaced; none at the end or on a read error.
    std::optional<std::string> NextLine();
    const std::string& Path() const { return path_; }

private:
    LineReader(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {}
    std::string path_;
    std::FILE* file_;
};

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string RepairUtf8(const char* data, std::size_t size);

}  // namespace veyra::statusapp
