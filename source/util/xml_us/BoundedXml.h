#pragma once
// Reading XML documents that a peer sends (the datapod's answers): the document is refused before
// any parsing when it is larger or nested deeper than a small bound, so that the recursive
// property-tree reader never walks a hostile document.

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace veyra::util::xml {

// The answers of the session set-up are a few hundred bytes and three elements deep.
inline constexpr std::size_t kMaxAnswerBytes = 16 * 1024;
inline constexpr std::size_t kMaxAnswerDepth = 32;

// The deepest element nesting of the text, counted in one pass without recursion (comments,
// CDATA sections, processing instructions, declarations and quoted attribute values are skipped).
// Counting stops once it passes `limit`; the result is then limit + 1.
std::size_t ElementDepth(std::string_view text, std::size_t limit);

// Parses the text (up to its first NUL) into the tree like boost::property_tree::read_xml without
// flags. False with a reason in `error` when the text is larger than maxBytes, nested deeper than
// maxDepth, or not well formed; the tree is then left empty.
bool ReadBoundedXml(std::string_view text, boost::property_tree::ptree& tree, std::string& error,
                    std::size_t maxBytes = kMaxAnswerBytes, std::size_t maxDepth = kMaxAnswerDepth);

}  // namespace veyra::util::xml
