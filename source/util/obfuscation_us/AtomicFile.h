#pragma once
// Replacing a file so that readers see either the old or the new contents, never a partial file.

#include <sys/types.h>

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace veyra::util {

// Writes the bytes to a new temporary file in the same directory (created with the given mode),
// flushes it to disk, renames it over path and flushes the directory. On failure the temporary
// file is removed, path is left as it was, and the result is the failing call's errno in the
// generic category; failedStep (when given) names that call ("open", "write", "fsync", "close",
// "rename").
[[nodiscard]] boost::system::error_code WriteFileAtomically(const std::string& path, std::string_view bytes,
                                                            mode_t mode, const char** failedStep = nullptr);

}  // namespace veyra::util
