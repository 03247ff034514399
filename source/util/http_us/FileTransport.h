#pragma once
// The "file" protocol: a local file read into the response.

#include <memory>

#include "util/http_us/BaseHttpTransport.h"

namespace veyra::util::http {

namespace impl {
class FileTransport final : public BaseHttpTransport {
public:
    using BaseHttpTransport::BaseHttpTransport;
    ~FileTransport() override;
    void operator()() override;

private:
    void LoadFile(const std::string& path, uint64_t size);
    void Finish(uint16_t status);
};
}  // namespace impl

// A file transport for a GET of a non-empty path with no host and port 0; null (with an ERROR
// trace) otherwise.
std::unique_ptr<BaseHttpTransport> GetFileTransport(std::weak_ptr<std::atomic<bool>> stopFlag,
                                                    std::shared_ptr<Ticker> ticker, HttpProtocol protocol,
                                                    const std::string& host, uint16_t port, const HttpRequest& request);

}  // namespace veyra::util::http
