#pragma once
// Fetching the text of a proxy auto-configuration (PAC) file named by the proxy settings.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "util/threading_us/ThreadPool.h"

namespace veyra::util {

// How long a PAC download may take.
inline constexpr std::chrono::milliseconds kPacDownloadTimeLimit{15000};
// The longest PAC script the agent takes; a longer one is refused whole (a cut script would be a
// different script). Far above the scripts in use.
inline constexpr std::size_t kMaxPacScriptBytes = 1024 * 1024;

// Downloads the PAC file at the URL with the socket-transport client and fills contents with its
// text. file:// URLs are not downloaded. The request runs on the caller's pool, which is created
// ("GetPacContents_dskThreadPool", one thread) into the pointer when it is empty. Waits at most
// the time limit; never throws. A script longer than kMaxPacScriptBytes is refused: no more of it
// is kept in memory than that. True when the contents were filled; otherwise they are untouched.
bool GetPacContents_dsk(const std::string& pacUrl, std::string& contents, std::shared_ptr<ThreadPool>& pool,
                        std::chrono::milliseconds timeLimit = kPacDownloadTimeLimit);

}  // namespace veyra::util
