#pragma once
// Fetching the text of a proxy auto-configuration (PAC) file named by the proxy settings.

#include <chrono>
#include <memory>
#include <string>

#include "util/threading_us/ThreadPool.h"

namespace veyra::util {

// How long a PAC download may take.
inline constexpr std::chrono::milliseconds kPacDownloadTimeLimit{15000};

// Downloads the PAC file at the URL with the socket-transport client and fills contents with its
// text. file:// URLs are not downloaded. The request runs on the caller's pool, which is created
// ("GetPacContents_dskThreadPool", one thread) into the pointer when it is empty. Waits at most
// the time limit; never throws. True when the contents were filled; otherwise they are untouched.
bool GetPacContents_dsk(const std::string& pacUrl, std::string& contents, std::shared_ptr<ThreadPool>& pool,
                        std::chrono::milliseconds timeLimit = kPacDownloadTimeLimit);

}  // namespace veyra::util
