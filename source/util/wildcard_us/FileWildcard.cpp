/*
 * Matches file paths against wildcard patterns one component at a time, and makes relative paths
 * absolute. Both sides are normalised and split, a drive or server prefix is dealt with first, and
 * then a forward walk compares the components. When that walk meets "**", it hands over to a walk
 * from the ends, whose answer is final. The matching is purely textual and never looks at the
 * disk.
 */
#include "util/wildcard_us/FileWildcard.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <vector>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"

namespace veyra::util {

namespace {

std::vector<std::string> Components(const std::filesystem::path& path) {
    std::vector<std::string> components;
    for (const auto& component : path) components.push_back(component.string());
    return components;
}

// The pieces are views into the argument, which must outlive them. Text without a colon comes back
// as one piece, and "*:logs" as "*" and "logs".
std::vector<std::string_view> SplitAtColons(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
}

// "**" met at patternStar by the forward walk: compares from the ends of both paths backwards.
bool BackwardWalk(const std::vector<std::string>& P, const std::vector<std::string>& F, std::size_t patternStar) {
    std::size_t pi = P.size() - 1;
    std::size_t fi = F.size() - 1;
    for (;;) {
        if (ascii::EqualsNoCase(P[pi], "**")) return pi == patternStar;
        if (fi == 0) return false;
        if (P[pi] != "*" && !ascii::EqualsNoCase(F[fi], P[pi])) return false;
        --pi;
        --fi;
    }
}

bool Match(const std::string& pattern, const std::string& filePath) {
    // Folds "." and ".." first, so "/a/./b/../c" is compared as "/a/c".
    const std::filesystem::path patternPath = std::filesystem::path(pattern).lexically_normal();
    const std::filesystem::path file = std::filesystem::path(filePath).lexically_normal();
    if (ascii::EqualsNoCase(patternPath.string(), file.string())) return true;
    // Without a star only equality could match, and that has just been ruled out.
    if (patternPath.string().find('*') == std::string::npos) return false;

    const std::vector<std::string> P = Components(patternPath);
    const std::vector<std::string> F = Components(file);
    if (P.empty() || F.empty()) return false;
    std::size_t pi = 0;
    std::size_t fi = 0;

    // Drive names ("C:", "\\server") at the start of pattern and path.
    if (ascii::EqualsNoCase(P[0], "*:") && !F[0].empty() && F[0].back() == ':') {
        // With path components "C:", "\", "dir" and pattern components "*:", "dir", both sides go
        // on at "dir". The minimum keeps fi within a path that is only a drive.
        fi = std::min<std::size_t>(2, F.size());
        pi = 1;
    } else if (ascii::EqualsNoCase(P[0], "\\\\*") && ascii::StartsWithNoCase(F[0], "\\\\")) {
        fi = 1;
        pi = 1;
    } else if (ascii::StartsWithNoCase(P[0], "*:")) {
        const std::vector<std::string_view> pieces = SplitAtColons(P[0]);
        if (pieces.size() == 2) {
            fi = 1;
            if (fi < F.size()) ++fi;
            // For "*:logs" the second piece is compared with the path component at index 2. If
            // they differ, pi stays on the whole "*:logs" component for the main loop.
            if (fi < F.size() && ascii::EqualsNoCase(F[fi], pieces[1])) {
                ++fi;
                ++pi;
            }
        }
    }

    for (;;) {
        if (fi == F.size()) return pi == P.size();
        if (pi == P.size()) return false;
        if (P[pi] == "*") {
            ++pi;
            ++fi;
        } else if (ascii::EqualsNoCase(P[pi], "**")) {
            return BackwardWalk(P, F, pi);
        } else if (!ascii::EqualsNoCase(F[fi], P[pi])) {
            return false;
        } else {
            ++pi;
            ++fi;
        }
    }
}

}  // namespace

bool FileWildcardMatch(const std::string& pattern, const std::string& filePath) {
    try {
        return Match(pattern, filePath);
    } catch (const std::exception& e) {
        VEYRA_TRACE(logging::eLogError, "Error during std::filesystem::path related fns : %s", e.what());
        return false;
    }
}

std::filesystem::path MakeAbsolutePath(const std::filesystem::path& path, const std::filesystem::path& base) {
    const std::filesystem::path absoluteBase = std::filesystem::absolute(base);
    if (path.has_root_directory()) {
        // With base "C:\work", the path "\x" becomes "C:\x", taking only the drive from the base.
        return path.has_root_name() ? path : absoluteBase.root_name() / path;
    }
    if (path.has_root_name()) {
        // "D:x" against "C:\work" becomes "D:\work\x": the path's own drive, with the base's
        // directories.
        return path.root_name() / absoluteBase.root_directory() / absoluteBase.relative_path() / path.relative_path();
    }
    return absoluteBase / path;
}

}  // namespace veyra::util
