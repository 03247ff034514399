#include <gtest/gtest.h>

#include <filesystem>

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "tests/util/http_us/PeerProcess.h"
#include "util/http_us/FileTransport.h"

namespace veyra::util::http {
namespace {

class FileTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::SetTraceSink(&m_sink);
        logging::TraceEnabled() = true;
    }
    void TearDown() override {
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
    }
    HttpResponse Run(const HttpRequest& request) {
        auto transport = GetFileTransport(m_stop, GetDefaultTicker(), HttpProtocol::file, "", 0, request);
        if (!transport) throw std::runtime_error("no transport");
        auto future = transport->GetFuture();
        (*transport)();
        return future.get();
    }
    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
    platform::RecordingSystemLog m_sink;
    test::TempDir m_dir;
};

TEST_F(FileTransportTest, ReadsFileIntoSinks) {
    test::WriteFileText(m_dir / "data.txt", std::string("line\0two\n", 9));
    std::filesystem::create_symlink(m_dir / "data.txt", m_dir / "link");
    auto headers = std::make_shared<HeaderMap>(HeaderMap{{"content-length", "old"}});
    auto body = std::make_shared<std::string>();
    const auto response = Run(HttpRequest(m_dir / "link", HeaderMap{}, headers, body));
    EXPECT_FALSE(response.error);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(*body, std::string("line\0two\n", 9));
    ASSERT_EQ(headers->size(), 2u);
    EXPECT_EQ(headers->at("Content-Length"), "9");  // replaces the earlier value, keeps its spelling
    EXPECT_EQ(headers->at("Content-Type"), "text/plain");
    EXPECT_EQ(response.bytesReceived, 9);
    EXPECT_EQ(response.readCount, 1);

    // Without a body sink the size is still reported.
    const auto sizeOnly = Run(HttpRequest(m_dir / "data.txt"));
    EXPECT_EQ(sizeOnly.status, 200);
    EXPECT_EQ(sizeOnly.bytesReceived, 9);
}

TEST_F(FileTransportTest, MissingFileAndDirectory) {
    const auto missing = Run(HttpRequest(m_dir / "none", std::make_shared<std::string>()));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.error, MakeHttpResponseError(404));
    EXPECT_EQ(m_sink.LinesContaining("does not exist").size(), 1u);
    const auto directory = Run(HttpRequest(m_dir.Path(), std::make_shared<std::string>()));
    EXPECT_EQ(directory.status, 403);
    EXPECT_EQ(directory.error, MakeHttpResponseError(403));
}

TEST_F(FileTransportTest, UnreadableFileReportsOpenError) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    test::WriteFileText(m_dir / "secret", "x");
    std::filesystem::permissions(m_dir / "secret", std::filesystem::perms::none);
    const auto response = Run(HttpRequest(m_dir / "secret", std::make_shared<std::string>()));
    EXPECT_EQ(response.error, boost::system::error_code(EACCES, boost::system::system_category()));
    EXPECT_EQ(response.bytesReceived, 0);
}

TEST_F(FileTransportTest, GetFileTransportRefusals) {
    const struct {
        HttpProtocol protocol;
        HttpMethod method;
        const char* host;
        uint16_t port;
        const char* path;
        const char* trace;
    } cases[] = {
        {HttpProtocol::http, HttpMethod::GET, "", 0, "/x", "Invalid file:// protocol 'http'"},
        {HttpProtocol::file, HttpMethod::POST, "", 0, "/x", "Invalid file:// method 'POST'"},
        {HttpProtocol::file, HttpMethod::GET, "h", 0, "/x", "Cannot specify server for file:// protocol"},
        {HttpProtocol::file, HttpMethod::GET, "", 1, "/x", "Cannot specify port for file:// protocol"},
        {HttpProtocol::file, HttpMethod::GET, "", 0, "/", "Cannot specify empty path for file:// protocol"},
        {HttpProtocol::file, HttpMethod::GET, "", 0, "", "Cannot specify empty path for file:// protocol"},
    };
    for (const auto& c : cases) {
        m_sink.Clear();
        EXPECT_EQ(GetFileTransport(m_stop, GetDefaultTicker(), c.protocol, c.host, c.port,
                                   HttpRequest(c.method, c.path, kNoBody)),
                  nullptr);
        EXPECT_EQ(m_sink.LinesContaining(c.trace).size(), 1u) << c.trace;
    }
}

}  // namespace
}  // namespace veyra::util::http
