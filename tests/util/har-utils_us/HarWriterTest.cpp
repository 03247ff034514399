/*
 * Checks the HAR file that the writer produces from queued exchanges, byte for byte and through an
 * independent JSON parser. Entries are written in the background, so a test queues items, polls
 * the file for finished lines, and lets the writer go out of scope before reading the final text.
 * Destruction completes the document, which is why the writers live in inner blocks. Bad items and
 * unusable paths must leave no trace in the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/TestSupport.h"
#include "support/TraceCapture.h"
#include "util/har-utils_us/HarJson.h"
#include "util/har-utils_us/HarWriter.h"
#include "util/product_us/Product.h"

namespace veyra::util::har {
namespace {

using test::ReadFile;
using test::TempDir;

using Milliseconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

// 2025-03-15T14:02:33.123Z
const Milliseconds kStart{std::chrono::milliseconds(1742047353123)};

// Each finished entry ends with a newline, so counting newlines counts entries. The limit is 500
// rounds of 10 ms, about five seconds, after which the caller's assertion fails instead of
// hanging.
bool WaitForLines(const std::string& path, size_t lines) {
    for (int i = 0; i < 500; ++i) {
        const auto text = ReadFile(path);
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The quotes in the cookie and the tab in X-Tab are there to exercise JSON escaping. The timings
// add up to 5 + 1 + 20 + 2 = 28, the "time" in kEntry.
std::shared_ptr<HARWriterItem> Exchange() {
    Timings timings;
    timings.connect = 5;
    timings.send = 1;
    timings.wait = 20;
    timings.receive = 2;
    return std::make_shared<HARWriterItem>(
        kStart, "GET /p?q=1 HTTP/1.1\r\nHost: example.com\r\nCookie: s=\"x\"\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Tab: a\tb\r\n\r\nhello", timings);
}

const std::string kEntry =
    R"({"startedDateTime":"2025-03-15T14:02:33.123Z","time":28,)"
    R"("request":{"method":"GET","url":"/p","httpVersion":"HTTP/1.1","cookies":[{"name":"s","value":"\"x\""}],)"
    R"("headers":[{"name":"Host","value":"example.com"},{"name":"Cookie","value":"s=\"x\""}],)"
    R"("queryString":[{"name":"q","value":"1"}],"headersSize":57,"bodySize":0},)"
    R"("response":{"status":200,"statusText":"OK","httpVersion":"HTTP/1.1","cookies":[],)"
    R"("headers":[{"name":"Content-Type","value":"text/plain"},{"name":"X-Tab","value":"a\tb"}],)"
    R"("content":{"size":5,"mimeType":"text/plain"},"redirectURL":"","headersSize":57,"bodySize":5},)"
    R"("cache":{},"timings":{"connect":5,"send":1,"wait":20,"receive":2}})";

class HarWriterTest : public ::testing::Test {
protected:
    test::TraceCapture m_trace;
    // Refers into m_trace, which therefore has to be declared first.
    platform::RecordingSystemLog& m_log = m_trace.Sink();
    TempDir m_dir;
};

TEST_F(HarWriterTest, EmptyRecordingIsHeadAndTail) {
    const std::string path = m_dir / "rec.har";
    {
        Writer writer(path);
        EXPECT_EQ(ReadFile(path), "");  // the head waits for the first entry
        EXPECT_EQ(writer.Path(), path);
    }
    // With no entry ever queued, the destructor has to supply both the head and the tail.
    EXPECT_EQ(ReadFile(path), std::string("{\"log\":{\"version\":\"1.2\",\"creator\":{\"name\":\"Orvalle Veyr Agent\","
                                          "\"version\":\"") +
                                  GetAgentVersion() + "\"},\"entries\":[]}}");
}

TEST_F(HarWriterTest, ExactFileTextForTwoExchanges) {
    const std::string path = m_dir / "rec.har";
    {
        Writer writer(path);
        writer.Enqueue(Exchange());
        ASSERT_TRUE(WaitForLines(path, 1));
        EXPECT_EQ(ReadFile(path), DocumentHead() + kEntry + "\n");
        writer.Enqueue(nullptr);
        // Has no header line, so the request is refused; the next item has a good request but a
        // status line without the blank after 200.
        writer.Enqueue(std::make_shared<HARWriterItem>(kStart, "GET / HTTP/1.1\r\n\r\n",
                                                       "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", Timings{}));
        writer.Enqueue(std::make_shared<HARWriterItem>(kStart, "GET / HTTP/1.1\r\nA: b\r\n\r\n",
                                                       "HTTP/1.1 200\r\nA: b\r\n\r\n", Timings{}));
        writer.Enqueue(Exchange());
        // The good exchange is queued last, so a second line shows that the writer got past the
        // three bad items.
        ASSERT_TRUE(WaitForLines(path, 2));
    }
    // The comma comes before an entry, not after it, so the tail can follow any entry and still
    // close valid JSON.
    EXPECT_EQ(ReadFile(path), DocumentHead() + kEntry + "\n," + kEntry + "\n]}}");
    EXPECT_EQ(m_log.LinesContaining("Work item is null. Continuing on to next work item.").size(), 1u);
    // One error for each skipped item: the null one, the bad request and the bad response.
    EXPECT_EQ(m_log.LinesContaining("ERROR (har-utils_us : ProcessItem : ").size(), 3u);
    EXPECT_EQ(m_log.LinesContaining("Unable to parse request").size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("Unable to parse response").size(), 1u);
}

TEST_F(HarWriterTest, FileIsValidHar12JsonEvenWithRawBytes) {
    const std::string path = m_dir / "rec.har";
    {
        Writer writer(path);
        writer.Enqueue(Exchange());
        writer.Enqueue(std::make_shared<HARWriterItem>(
            kStart, "POST /u HTTP/1.1\r\nContent-Type: application/octet-stream\r\n\r\n\xFF\xFE\x01\xC3\xA9",
            "HTTP/1.1 201 Cr\xE9\xE9\r\nSet-Cookie: n=\xFF; Max-Age=60\r\n\r\n", Timings{}));
        ASSERT_TRUE(WaitForLines(path, 2));
    }
    // Python decodes the file as strict UTF-8, so a single raw FF byte would already fail the
    // load. In the body, FF, FE and 01 come back as the characters with those values, while C3 A9
    // is valid UTF-8 and comes back as one character, U+00E9.
    const std::string script =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "log=d['log']\n"
        "assert log['version']=='1.2' and log['creator']['name']=='Orvalle Veyr Agent'\n"
        "assert len(log['entries'])==2\n"
        "for e in log['entries']:\n"
        "  for k in ('startedDateTime','time','request','response','cache','timings'): assert k in e, k\n"
        "  for k in ('method','url','httpVersion','cookies','headers','queryString','headersSize','bodySize'):\n"
        "    assert k in e['request'], k\n"
        "  for k in "
        "('status','statusText','httpVersion','cookies','headers','content','redirectURL','headersSize','bodySize'):\n"
        "    assert k in e['response'], k\n"
        "  for k in ('send','wait','receive'): assert k in e['timings'], k\n"
        "p=log['entries'][1]['request']['postData']\n"
        "assert p['text']=='\\u00ff\\u00fe\\u0001\\u00e9', repr(p['text'])\n"
        "print('ok')\n";
    test::WriteFile(m_dir / "check.py", script);
    // Standard error is merged into the output so that a failed Python assertion shows up in the
    // test message.
    const auto result =
        test::RunCommand("python3 " + test::ShellQuote(m_dir / "check.py") + " " + test::ShellQuote(path) + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "ok\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A symbolic link at the recording path must not be followed, and missing parent directories must
// not be created. The checks come after both writers are destroyed, so the closing step is covered
// as well.
TEST_F(HarWriterTest, UnusablePathsWriteNothing) {
    const std::string target = m_dir / "victim";
    test::WriteFile(target, "keep");
    const std::string link = m_dir / "rec.har";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    {
        Writer writer(link);
        writer.Enqueue(Exchange());
        Writer missing(m_dir / "no/such/dir.har");
        missing.Enqueue(Exchange());
    }
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "no"));
}

}  // namespace
}  // namespace veyra::util::har
