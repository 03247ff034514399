#include "util/har-utils_us/HarWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <exception>

#include "util/har-utils_us/HarJson.h"
#include "util/har-utils_us/HarParse.h"
#include "util/har-utils_us/HarTrace.h"

namespace veyra::util::har {

HARWriterItem::HARWriterItem(std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds> started,
                             std::string requestText, std::string responseText, Timings itemTimings)
    : startedDateTime(FormatMilliseconds(started)),
      request(std::move(requestText)),
      response(std::move(responseText)),
      timings(itemTimings) {}

Writer::Writer(std::string path) : WorkQueue("HARWriter", std::chrono::seconds(1)), m_path(std::move(path)) {
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)::fchmod(fd, 0600);
        m_file = ::fdopen(fd, "wb");
        if (!m_file) ::close(fd);
    }
    if (m_file) {
        const std::string head = DocumentHead();
        std::fwrite(head.data(), 1, head.size(), m_file);  // reaches the disk with the first entry
    }
    Start();
}

Writer::~Writer() {
    Stop();
    if (m_file) {
        std::fputs(kDocumentTail, m_file);
        std::fclose(m_file);
        m_file = nullptr;
    }
}

bool Writer::ProcessItem(const std::shared_ptr<HARWriterItem>& item) {
    if (!item) {
        HAR_TRACE(logging::eLogError, "ProcessItem", "Work item is null. Continuing on to next work item.");
        return true;
    }
    Entry entry;
    const bool requestParsed = PopulateHARRequest(item->request, entry.request);
    const bool responseParsed = PopulateHARResponse(item->response, entry.response);
    if (!requestParsed || !responseParsed) {
        HAR_TRACE(logging::eLogError, "ProcessItem", "Unable to parse %s", requestParsed ? "response" : "request");
        return true;
    }
    entry.startedDateTime = item->startedDateTime;
    entry.time = TotalTime(item->timings);
    entry.timings = item->timings;

    std::string text;
    try {
        text = SerializeCompact(ToJson(entry));
    } catch (const std::exception&) {
        const boost::system::error_code invalid(EINVAL, boost::system::generic_category());
        const std::string reason = std::string(invalid.category().name()) + ":" + std::to_string(invalid.value());
        HAR_TRACE(logging::eLogInfo, "ProcessItem", "Parsing json failed with error: %s", reason.c_str());
        text.clear();
    }
    if (!text.empty() && m_file) {
        if (m_firstEntry)
            m_firstEntry = false;
        else
            std::fputc(',', m_file);
        std::fwrite(text.data(), 1, text.size(), m_file);
        std::fputc('\n', m_file);
        std::fflush(m_file);
    }
    return true;
}

}  // namespace veyra::util::har
