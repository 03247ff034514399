// HAR capture of bridged exchanges: the file is an HTTP Archive 1.2 document, credentials never in
// clear, entries only where a writer existed when the bridge was made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "support/TraceCapture.h"
#include "tests/veyra_us/proxy-comm_dsk/BridgeFixture.h"
#include "tests/veyra_us/proxy-comm_dsk/PeerProcess.h"
#include "util/har-utils_us/HarWriter.h"

namespace veyra::proxycomm {
namespace {

using namespace proxycomm::test;
using ::testing::HasSubstr;
using veyra::test::TempDir;

// Every text here occurs in the request or the answer of the first test below, and the whole list
// goes to the validator with each capture.
const char* const kSecrets[] = {"tok-123", "Basic dXNlcjpwYXNz", "Bearer proxy-secret", "sid=cookie-secret",
                                "set-cookie-secret"};

// One exchange through a bridge whose environment holds the writer; the writer is closed after.
std::string Capture(const std::string& request, const std::string& answer, bool writerAtStart,
                    BridgeEnvironment environment = PlainEnvironment()) {
    TempDir dir;
    const std::string path = dir.File("capture.har");
    auto writer = std::make_shared<util::har::Writer>(path);
    // This is what the bridge gets when it asks for a writer: null at first if the test wants the
    // writer to appear late.
    std::shared_ptr<util::har::Writer> current = writerAtStart ? writer : nullptr;
    std::mutex mutex;
    std::atomic<int> asked{0};
    // The callback refers to locals of this function, so the proxy must be gone before they are.
    // The inner block below ensures that. The mutex is needed because the main thread may replace
    // the writer while the bridge asks for it.
    environment.harWriter = [&] {
        std::lock_guard lock(mutex);
        ++asked;
        return current;
    };
    {
        // The scripted upstream answers as soon as it has seen the blank line that ends the head;
        // it does not wait for a body.
        ScriptedUpstream server([answer](int fd) {
            RecvUntil(fd, "\r\n\r\n", 3000ms);
            SendAll(fd, answer);
        });
        RunningProxy proxy(server.Endpoint(), environment);
        Client client(proxy.Port());
        EXPECT_TRUE(client.Send(request));
        // Without this wait the writer could be set before the bridge's first question, and the
        // bridge would then be made with a writer after all.
        if (!writerAtStart) {
            // Only once the bridge has asked for the writer does one appear.
            EXPECT_TRUE(WaitFor([&asked] { return asked.load() > 0; }, 10000ms));
            std::lock_guard lock(mutex);
            current = writer;  // made while the bridge runs: no entry
        }
        client.ReadAll(3000ms);
    }
    // Entries pass through the writer's queue, so it gets time to drain before the document is
    // closed.
    WaitFor([&writer] { return writer->GetQueueSize() == 0; }, 3000ms);
    std::this_thread::sleep_for(100ms);
    // The writer closes the document when its last reference goes, so this second reference has to
    // be dropped as well; otherwise the validator would read an unfinished file.
    current.reset();
    writer.reset();  // writes the document's tail
    std::vector<std::string> args = {"/usr/bin/python3", PeersDir() + "/validate_har.py", path};
    for (const char* secret : kSecrets) args.emplace_back(secret);
    const auto result = veyra::test::RunCommand(
        [&args] {
            // The arguments become one shell command line. Some secrets contain a space, such as
            // the one starting with "Basic", and would split into two arguments without quoting.
            std::string line;
            for (const auto& a : args) line += veyra::test::ShellQuote(a) + " ";
            return line;
        }(),
        true);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The validator's output is put behind "entries: ", so one returned string lets the tests
    // check both the file's text and the count.
    return veyra::test::ReadFile(path) + "\nentries: " + result.output;
}

TEST(HarCaptureTest, EntryIsHar12WithCredentialsMasked) {
    const std::string file = Capture(
        "POST http://o/form?q=1 HTTP/1.1\r\nHost: o\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"
        "Proxy-Authorization: Bearer proxy-secret\r\nCookie: sid=cookie-secret\r\nContent-Length: 3\r\n\r\nabc",
        "HTTP/1.1 200 OK\r\nSet-Cookie: s=set-cookie-secret; Path=/\r\nX-Ferrant-Authorization: tok-123\r\n"
        "Content-Length: 2\r\n\r\nok",
        true);
    EXPECT_THAT(file, HasSubstr("entries: 1"));
    EXPECT_THAT(file, HasSubstr("http://o/form"));
    EXPECT_THAT(file, HasSubstr("********"));
}

TEST(HarCaptureTest, ConnectTunnelIsRecordedWithTheMaskedSessionHeader) {
    const std::string file = Capture("CONNECT o:443 HTTP/1.1\r\nHost: o:443\r\n\r\n",
                                     "HTTP/1.1 200 Connection established\r\nVia: 1.1 concentrator\r\n\r\n", true);
    EXPECT_THAT(file, HasSubstr("entries: 1"));
    EXPECT_THAT(file, HasSubstr("CONNECT"));
    // Neither the request nor the scripted answer of this test contains this header, so finding it
    // shows that the capture also covers what the bridge itself adds.
    EXPECT_THAT(file, HasSubstr("X-Ferrant-Authorization"));
}

TEST(HarCaptureTest, NoEntryWithoutWriterWhenTheBridgeWasMade) {
    // The writer is set only after the bridge has asked and received null, so even an exchange
    // that finishes later must leave the document without entries.
    EXPECT_THAT(Capture("POST http://o/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false),
                HasSubstr("entries: 0"));
}

}  // namespace
}  // namespace veyra::proxycomm
