/*
 * Checks how log files are split into lines and which links may be opened. Small files are written
 * to the temporary directory, opened through LineReader::Open and drained with NextLine until it
 * returns nothing. A large stream then comes from a writer thread while the test counts lines and
 * bytes and compares peak memory before and after. The link check needs no files and runs two
 * lists of addresses through IsOpenableLink.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "status_app/LineReader.h"
#include "status_app/LinkPolicy.h"
#include "support/Sanitizers.h"

namespace veyra::statusapp {
namespace {

namespace fs = std::filesystem;

fs::path TempFile(const std::string& name, const std::string& content) {
    const fs::path p = fs::temp_directory_path() / ("veyra-lr-" + std::to_string(::getpid()) + "-" + name);
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed and
    // closed before the caller opens the path.
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

std::vector<std::string> ReadAll(LineReader& reader) {
    std::vector<std::string> lines;
    while (auto line = reader.NextLine()) lines.push_back(*line);
    return lines;
}

TEST(LineReader, LinesAsTheFileHoldsThem) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> lines;
    };
    // Newlines stay part of the lines. The zero-byte content needs its explicit length of 8, or
    // the string would end after "ab"; the reader drops the rest of that line with its newline and
    // goes on with "x\n".
    const Case cases[] = {
        {"empty", "", {}},
        {"last without newline", "a\nb", {"a\n", "b"}},
        {"zero byte cuts", std::string("ab\0cd\nx\n", 8), {"ab", "x\n"}},
        {"invalid utf8 replaced", "caf\xC3\xA9 \xFF\n", {"caf\xC3\xA9 \xEF\xBF\xBD\n"}},
    };
    for (const auto& c : cases) {
        const auto path = TempFile(c.name[0] == 'e' ? "e" : c.name, c.content);
        auto reader = LineReader::Open(path);
        ASSERT_TRUE(reader) << c.name;
        EXPECT_EQ(ReadAll(*reader), c.lines) << c.name;
        EXPECT_TRUE(ReadAll(*reader).empty()) << c.name << ": a second traversal continues at the end";
        fs::remove(path);
    }
    EXPECT_FALSE(LineReader::Open("/nonexistent/veyra/diag.log"));
}

// Returns the highest resident size the process has reached so far, in KiB on Linux. It never
// falls, so only a difference between two calls says something about the work between them.
long MaxRssKb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A gigabyte of log lines flows through a named pipe, so the test needs no gigabyte of disk; the
// reader's peak memory must not grow with it.
TEST(LineReader, AGigabyteInConstantMemory) {
#if VEYRA_TEST_ADDRESS_SANITIZER
    // AddressSanitizer's quarantine keeps freed lines resident: the bound says nothing there.
    GTEST_SKIP() << "resident memory is no measure under AddressSanitizer";
#endif
    const fs::path fifo = fs::temp_directory_path() / ("veyra-lr-fifo-" + std::to_string(::getpid()));
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    constexpr std::size_t kTotal = std::size_t{1} << 30;
    const std::string line(127, 'x');
    // Opening a named pipe for writing blocks until a reader opens it, so the writer needs its own
    // thread.
    std::thread writer([&] {
        std::FILE* out = std::fopen(fifo.c_str(), "w");
        std::string block;
        for (int i = 0; i < 8192; ++i) block += line + "\n";  // 1 MiB
        for (std::size_t sent = 0; sent < kTotal; sent += block.size()) std::fwrite(block.data(), 1, block.size(), out);
        std::fclose(out);
    });
    const long before = MaxRssKb();
    auto reader = LineReader::Open(fifo);
    ASSERT_TRUE(reader);
    std::size_t count = 0, bytes = 0;
    while (auto l = reader->NextLine()) {
        ++count;
        bytes += l->size();
    }
    writer.join();
    fs::remove(fifo);
    EXPECT_EQ(bytes, kTotal);
    // Each line is 127 characters and a newline, 128 bytes, so 1073741824 bytes make 8388608
    // lines.
    EXPECT_EQ(count, kTotal / 128);
    EXPECT_LT(MaxRssKb() - before, 8 * 1024) << "peak memory grew with the file";
}

TEST(LinkPolicy, OnlyHttpAndHttpsAddressesOpen) {
    for (const char* ok : {"https://status.example.com/more?id=1", "http://10.0.0.1:8080/", "HTTPS://Example.com"})
        EXPECT_TRUE(IsOpenableLink(ok)) << ok;
    for (const char* bad : {"", "file:///etc/passwd", "javascript:alert(1)", "veyra-status://x", "--help", "https://",
                            "https:///path", "https://exa mple.com", "https://a\nb", "ftp://host/x", "https://user@",
                            "/usr/bin/xterm", "smb://server/share"})
        EXPECT_FALSE(IsOpenableLink(bad)) << bad;
}

}  // namespace
}  // namespace veyra::statusapp
