#pragma once
// Path patterns of policies. Wildcards stand for whole path components: "*" for exactly one
// component, "**" for any number of them. Matching ignores the letter case.

#include <filesystem>
#include <string>

namespace veyra::util {

// True when the file path matches the pattern. Never throws; a failure is "no match".
bool FileWildcardMatch(const std::string& pattern, const std::string& filePath);

// The path made absolute against the base directory (itself made absolute against the current
// directory when relative). Throws what std::filesystem::absolute throws.
std::filesystem::path MakeAbsolutePath(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace veyra::util
