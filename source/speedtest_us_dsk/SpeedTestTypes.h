#pragma once
// Value types of the speed-test tool: the file to download, the proxy and connection options, the
// parameters of the test-file size search and of one speed test, and the outcome of one download.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

namespace veyra::speedtest {

// A count of seconds.
using Seconds = int64_t;

// The protection the tool requires of the network path.
enum Protection : int32_t {
    eNone = 0,
    eProtected = 1,
    eUnprotected = 2,
    eAuto = 3,
};

struct Url {
    std::string host;
    uint16_t port = 0;
    std::string path;
    boost::system::error_code error;  // set only when no file could be determined
};

struct Proxy {
    std::string host;
    uint16_t port = 0;
    bool InUse() const { return !host.empty() && port != 0; }
};

// "host:port" of a proxy in use, otherwise the empty text.
std::string ProxyToString(const Proxy& proxy);

struct ConnectionOptions {
    Proxy proxy;
    std::string token;
    Seconds timeout = 60;
};

struct TestFileSearch {
    std::string host;
    uint16_t port = 80;
    std::string pathPrefix = "/speedfiles?dlCount=";
    std::string pathSuffix;
    uint64_t firstSize = 1;
    uint64_t largestSize = 8192;
    Seconds timeThreshold = 5;
    ConnectionOptions connection;
};

struct SpeedTestParameters {
    uint16_t num_runs = 5;
    Protection protection = eNone;
    Url file;
    std::string comment;
    ConnectionOptions connection;
};

struct SpeedRunResult {
    boost::system::error_code error;
    int64_t size_bytes = 0;
    int64_t time_ms = 0;
    bool abort = false;
    int64_t time_us = 0;  // time_ms in microseconds; 0 where only milliseconds are known
};

// "http://" followed by the host and the path, as the result database keeps the test file.
std::string FileText(const Url& file);

// The URL the file was fetched from, as the report shows it: "http://", the host, the port when it
// is not 80 (":" and the number) and the path.
std::string FileUrl(const Url& file);

// Bytes per second of one download: size / (time in seconds), 0 when the time is 0.
double SpeedOf(int64_t sizeBytes, int64_t timeMs);
// The same of a run, from its time in microseconds where it has one (a download shorter than a
// millisecond still has its speed), else from its milliseconds.
double SpeedOf(const SpeedRunResult& run);

}  // namespace veyra::speedtest
