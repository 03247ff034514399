#pragma once
// Records the HTTP exchanges relayed by the local proxy into a HAR file. Producers queue items; the
// writer's own monitor thread parses them, converts them to JSON and appends them to the file.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "util/har-utils_us/HarTypes.h"
#include "util/threading_us/WorkQueue.h"

namespace veyra::util::har {

struct HARWriterItem {
    HARWriterItem(std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds> started,
                  std::string requestText, std::string responseText, Timings itemTimings);

    std::string startedDateTime;
    std::string request;
    std::string response;
    Timings timings;
};

class Writer final : public WorkQueue<std::shared_ptr<HARWriterItem>> {
public:
    // Opens (creates or truncates) the file, buffers the document head and starts the monitor. The
    // path comes from the preferences and the agent runs as root: a symbolic link at the path is not
    // followed, and the file is readable by its owner only, since it holds headers and cookies.
    explicit Writer(std::string path);
    // Stops the monitor, writes the tail and closes the file; items still queued are discarded.
    ~Writer() override;

    const std::string& Path() const { return m_path; }

protected:
    bool ProcessItem(const std::shared_ptr<HARWriterItem>& item) override;

private:
    FILE* m_file = nullptr;
    std::string m_path;
    bool m_firstEntry = true;
};

}  // namespace veyra::util::har
